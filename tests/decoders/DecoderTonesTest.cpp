/*
 * Checks how a text of blank-separated notes, rests and tempo marks becomes a list of tones, and
 * how that list is walked and loaded from disk. Text cases go through Parse, file cases through
 * the fixture's Load, and both flatten the result with Of into tuples of frequency in Hz, duration
 * and pause in milliseconds, so a whole tune is compared at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "decoders/DecoderTones.h"
#include "kernel/KernelTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Tones = std::vector<std::tuple<int32_t, int32_t, int32_t>>;

Tones Of(const CDecoderTones& tune) {
  Tones out;
  for (const SDecoderTone& t : tune.GetTones()) out.emplace_back(t.nFrequency, t.nDuration, t.nPause);
  return out;
}

Tones Parse(const std::string& strText) {
  CDecoderTones tune("/nowhere");
  tune.LoadText(strText);
  return Of(tune);
}

TEST(DecoderTones, Notation) {
  // Lengths are fractions of a whole note of 240000 ms divided by the tempo, 120 unless set: a
  // quarter is 2000 / 4 = 500, a 32nd 62.5 cut to 62. A rest makes no tone of its own but replaces
  // the 10 ms pause of the tone before it, so at T60 "8-" gives 4000 / 8 = 500.
  const std::vector<std::pair<const char*, Tones>> cases = {
      // The truncated semitone constant: A is 439 and 879 Hz, not 440 and 880.
      {"4A1 4A2", {{439, 500, 10}, {879, 500, 10}}},
      {"T60 4C1 8- 4E1", {{261, 1000, 500}, {329, 1000, 10}}},
      {"8- 4C1", {{261, 500, 10}}},  // a leading rest is dropped
      {"4C0", {{130, 500, 10}}},
      {"T120 32C2 32D2 16F2 ", {{523, 62, 10}, {587, 62, 10}, {698, 125, 10}}},
      {"4C1 8X1 4D1 16-", {{261, 500, 250}, {293, 500, 125}}},  // another name rests too
      {"4#F1", {{369, 500, 10}}},
      {"0C1", {{261, 0, 10}}},
      {"4C1\r\n", {{261, 500, 10}}},
  };
  for (const auto& [pszText, expected] : cases) EXPECT_EQ(expected, Parse(pszText)) << pszText;
}

TEST(DecoderTones, TokensTheNotationCannotReadAreSkipped) {
  const std::vector<std::pair<const char*, Tones>> cases = {
      {"4 C 4C 4C1", {{261, 500, 10}}},            // lone characters, a note without octave
      {"4C1  4D1", {{261, 500, 10}, {293, 500, 10}}},  // two blanks
      {"T0 4C1", {{261, 500, 10}}},                // tempo 0 keeps the tempo
      {"T 4C1", {{261, 500, 10}}},
      {"Tx 4C1", {{261, 500, 10}}},
      {"T1 1C1", {{261, 65535, 10}}},              // 240 s: held at 16 bits
      {"T1 1C1 1-", {{261, 65535, 65535}}},
      {"4B9", {{65535, 500, 10}}},                 // 126 kHz
      {"T9999999999 4C1", {{261, 0, 10}}},
      {"99C1", {{261, 20, 10}}},
      {"-4 #", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& [pszText, expected] : cases) EXPECT_EQ(expected, Parse(pszText)) << pszText;
  // Bytes of any value, NUL included.
  std::string strJunk;
  // The blank among these bytes splits the junk into two tokens; neither may add a tone or change
  // the tempo, or the last note would not come out alone at 500 ms.
  for (int i = 0; i < 256; ++i) strJunk += static_cast<char>(i);
  strJunk += " 4C1";
  EXPECT_EQ((Tones{{261, 500, 10}}), Parse(strJunk));
}

TEST(DecoderTones, FirstAndNextWalkTheTune) {
  CDecoderTones tune("/nowhere");
  EXPECT_EQ(nullptr, tune.First());
  EXPECT_EQ(nullptr, tune.Next());
  tune.LoadText("4C1 4D1");
  EXPECT_EQ(nullptr, tune.Next());  // nothing played yet
  ASSERT_NE(nullptr, tune.First());
  EXPECT_EQ(261, tune.First()->nFrequency);
  const SDecoderTone* pNext = tune.Next();
  ASSERT_NE(nullptr, pNext);
  EXPECT_EQ(293, pNext->nFrequency);
  EXPECT_EQ(nullptr, tune.Next());
  // Once past the end, Next stays there and does not wrap round; only First starts the tune again.
  EXPECT_EQ(nullptr, tune.Next());
  // Starting again, as another decoder does.
  EXPECT_EQ(261, tune.First()->nFrequency);
}

class DecoderTonesFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(m_folder.Path() / "Config"); }
  fs::path File() const { return m_folder.Path() / "Config" / "DecoderTones.dat"; }
  void Write(const std::string& strText) { std::ofstream(File(), std::ios::binary) << strText; }
  // A new object for each call, so no tones of an earlier load can hide a failed one.
  Tones Load(bool bExpected = true) {
    CDecoderTones tune(m_folder.Path().string());
    EXPECT_EQ(bExpected, tune.Load());
    return Of(tune);
  }
  kerneltest::CTempFolder m_folder;
};

TEST_F(DecoderTonesFile, FileDecidesTheTune) {
  // The given folder is 12 characters long with its slash, so a doubled slash would show up in the
  // rest.
  EXPECT_EQ("Config/", CDecoderTones("/opt/velion/").GetFolder().substr(12));
  EXPECT_EQ(Tones{}, Load(false));  // no file: no tune
  // An empty file, unlike a missing one, loads with success and gives the built-in tune.
  Write("");
  EXPECT_EQ((Tones{{523, 62, 10}, {587, 62, 10}, {698, 125, 10}}), Load());
  Write("T60 4C1 8- 4E1\r\n");
  EXPECT_EQ((Tones{{261, 1000, 500}, {329, 1000, 10}}), Load());
}

TEST_F(DecoderTonesFile, HostileFilesGiveNoTune) {
  // The note after the blanks would give a tone if the file were read in full.
  Write(std::string(CDecoderTones::kMaxFileSize + 1, ' ') + "4C1");
  EXPECT_EQ(Tones{}, Load(false));
  fs::remove(File());
  ASSERT_EQ(0, mkfifo(File().c_str(), 0600));  // would block a plain open
  EXPECT_EQ(Tones{}, Load(false));
  fs::remove(File());
  fs::create_directory(File());
  EXPECT_EQ(Tones{}, Load(false));
}

}  // namespace
