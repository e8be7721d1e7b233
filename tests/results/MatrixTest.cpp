// The result-calculation matrix: the lap states of its rules and its file in a data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "results/TheMatrix.h"
#include "tests/results/ResultsTestSupport.h"

namespace fs = std::filesystem;
using resultstest::CCaptureLog;

namespace {

// The flag state sits in bits 16 to 18 of a lap's flags word.
constexpr uint32_t kStarted = 1u << 16;
constexpr uint32_t kYellow = 2u << 16;
constexpr uint32_t kYellowNC = 3u << 16;
constexpr uint32_t kRed = 4u << 16;
// The special flag sits in bits 19 to 21, just above the flag state, so one value of each can be
// combined with a bitwise or.
constexpr uint32_t kPrime = 1u << 19;
constexpr uint32_t kFinish = 2u << 19;
constexpr uint32_t kStop = 3u << 19;
constexpr uint32_t kPit = 0x800;
// Passed in place of the previous lap's flags when the lap is the first one.
constexpr uint32_t kNoPrevious = 0xFFFFFFFF;

// One lookup: a is the flags word of the lap itself, b that of the lap before it. The names are
// printed when a case fails.
struct SStateCase {
  const char* pszName;
  uint32_t a;
  uint32_t b;
  uint32_t bBestInPit;
  uint16_t nExpected;
};

// The two lowest bits of a mark a lap as ignored (1) or too short (2). A result of 5 is 7 without
// bit 1, which is what a previous lap in the pit or before the start of timing takes away.
const SStateCase kStateCases[] = {
    {"started lap after a started lap", kStarted, kStarted, 0, 7},
    {"too short", kStarted | 2, kStarted, 0, 5},
    {"ignored", kStarted | 1, kStarted, 0, 0},
    {"ignored and too short count as ignored", kStarted | 3, kStarted, 0, 0},
    {"in the pit, best in pit off", kStarted | kPit, kStarted, 0, 5},
    {"in the pit, best in pit on", kStarted | kPit, kStarted, 1, 7},
    {"previous lap in the pit", kStarted, kStarted | kPit, 0, 5},
    {"previous lap before timing started", kStarted, 0, 0, 5},
    {"first lap, best in pit off", kStarted, kNoPrevious, 0, 5},
    {"first lap, best in pit on", kStarted, kNoPrevious, 1, 7},
    {"before timing started", 0, kStarted, 0, 0},
    {"yellow", kYellow, kStarted, 0, 7},
    {"yellow not counting", kYellowNC, kStarted, 0, 0},
    {"red", kRed, kStarted, 0, 0},
    {"prime", kStarted | kPrime, kStarted, 0, 7},
    {"finish", kStarted | kFinish, kStarted, 0, 7},
    {"after the stop", kStarted | kStop, kStarted, 0, 0},
    {"yellow after the stop", kYellow | kStop, kStarted, 0, 0},
    {"flag state 5", 5u << 16, kStarted, 0, 0},
    {"flag state 7", 7u << 16, kStarted, 0, 0},
    {"special flag 7", kStarted | 7u << 19, kStarted, 0, 0},
    {"flag state 7 and special 7", 7u << 16 | 7u << 19, kStarted, 1, 0},
};

TEST(TheMatrix, DefaultLapStates) {
  for (const SStateCase& c : kStateCases) {
    // A new matrix for each case keeps the best-in-pit setting of one case out of the next.
    CTheMatrix matrix;
    matrix.SetDefaults();
    matrix.m_bBestInPit = c.bBestInPit;
    EXPECT_EQ(matrix.GetLapState(c.a, c.b), c.nExpected) << c.pszName;
  }
}

TEST(TheMatrix, ReadsTheWordOfEveryIndexAndKeepsHigherBits) {
  CTheMatrix matrix;
  // Gives each index its own value whose low three bits are 001; word 72, for instance, becomes
  // 0x100 + 576 + 1 = 0x341. As bit 1 is already clear, a lookup that clears it still returns the
  // word unchanged. The largest value, 3129 for index 359, fits 16 bits.
  for (int i = 0; i < CTheMatrix::kWordCount; ++i) matrix.SetWord(i, static_cast<uint16_t>(0x100 + i * 8 + 1));
  for (uint32_t f = 0; f < 5; ++f)
    for (uint32_t s = 0; s < 4; ++s)
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t p = 0; p < 2; ++p) {
          const uint32_t a = f << 16 | s << 19 | c | p << 11;
          // A lap marked both ignored and too short (3) reads the word for ignored (1), so that
          // dimension has three entries and not four. The third index stays 0 in this loop.
          const int nIndex = CTheMatrix::WordIndex(static_cast<int>(p), c == 3 ? 1 : static_cast<int>(c), 0,
                                                   static_cast<int>(s), static_cast<int>(f));
          EXPECT_EQ(matrix.GetLapState(a, kStarted), matrix.GetWord(nIndex)) << std::hex << a;
        }
  // Bit 1 is cleared, everything else returned as it stands.
  matrix.SetWord(CTheMatrix::WordIndex(0, 0, 0, 0, 1), 0xFFFF);
  // The previous lap's flags are 0, before timing started, so bit 1 goes: 0xFFFF becomes 0xFFFD.
  EXPECT_EQ(matrix.GetLapState(kStarted, 0), 0xFFFD);
}

TEST(TheMatrix, AWordBeyondTheTableIsLoggedOnce) {
  CCaptureLog log;
  CTheMatrix matrix;
  // The process id keeps test processes that run side by side out of each other's folder.
  const std::string folder = ::testing::TempDir() + "matrix_bad_word_" + std::to_string(getpid()) + "/";
  fs::create_directories(folder + "Config");
  matrix.Initialise(folder, &log);
  // Shows that reading and saving logged nothing, so the single item counted below can come from
  // the lookups alone.
  ASSERT_TRUE(log.items.empty());
  EXPECT_EQ(matrix.GetLapState(7u << 16 | 7u << 19, kStarted), 0);
  // A different unknown word on the same matrix adds no item: the limit is one per matrix, not one
  // per value. The logged text therefore names the first word, 7 << 16 | 7 << 19 = 0x003F0000.
  EXPECT_EQ(matrix.GetLapState(5u << 16, kStarted), 0);
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0].label, "resultcalculation");
  EXPECT_NE(log.items[0].text.find("0x003F0000"), std::string::npos) << log.items[0].text;
  fs::remove_all(folder);
}

// Gives each test its own data folder with an empty Config directory. The tests put a file there,
// or leave it out, before they call Initialise() or Load().
class TheMatrixFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters, because the file name is appended to this string directly.
    m_folder = ::testing::TempDir() + "matrix_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(m_folder);
    fs::create_directories(m_folder + "Config");
    m_path = m_folder + CTheMatrix::kFileName;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may stop between taking the file's permissions away and giving them back, so they are
    // restored here before the folder is removed. The error_code overloads keep the clean-up from
    // throwing.
    if (fs::exists(m_path, ec)) fs::permissions(m_path, fs::perms::owner_all, ec);
    fs::remove_all(m_folder, ec);
  }
  // A file that cannot be opened gives an empty string, not an error.
  std::string ReadFile() const {
    std::ifstream in(m_path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void WriteFile(const std::string& bytes) const {
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string DefaultImage() {
    CTheMatrix matrix;
    matrix.SetDefaults();
    return matrix.GetImage();
  }

  std::string m_folder;
  std::string m_path;
  CCaptureLog m_log;
};

TEST_F(TheMatrixFile, FirstStartWritesTheDefaults) {
  CTheMatrix matrix;
  matrix.Initialise(m_folder, &m_log);
  const std::string bytes = ReadFile();
  ASSERT_EQ(bytes.size(), 720u);
  // Both sides come from the same code, so this alone would not notice a wrong table or byte
  // order. The single bytes checked below pin those down.
  EXPECT_EQ(bytes, DefaultImage());
  // Word 72 (flag state 1, nothing else) is 7, little-endian at byte 144.
  EXPECT_EQ(static_cast<uint8_t>(bytes[144]), 7);
  EXPECT_EQ(static_cast<uint8_t>(bytes[145]), 0);
  // Word 76 (too short) is 5; word 0 (timing not started) is 0.
  EXPECT_EQ(static_cast<uint8_t>(bytes[152]), 5);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0);
  EXPECT_TRUE(m_log.items.empty());
}

TEST_F(TheMatrixFile, AShortFileReplacesOnlyTheWordsItHolds) {
  // 144 bytes: the plane of flag state 0, here made to count everything.
  std::string plane;
  // Little-endian, the two bytes form the word 0x0107; 72 words of 2 bytes make the 144 bytes.
  for (int i = 0; i < 72; ++i) plane += std::string("\x07\x01", 2);
  WriteFile(plane);
  CTheMatrix matrix;
  matrix.Initialise(m_folder, &m_log);
  for (int i = 0; i < 72; ++i) ASSERT_EQ(matrix.GetWord(i), 0x0107) << i;
  const std::string defaults = DefaultImage();
  // The bytes go through uint8_t so that a value of 0x80 or more is not sign-extended when the
  // word is put together.
  for (int i = 72; i < 360; ++i)
    ASSERT_EQ(matrix.GetWord(i), static_cast<uint8_t>(defaults[2 * i]) | static_cast<uint8_t>(defaults[2 * i + 1]) << 8)
        << i;
  // Word 0 is now 0x0107, and a previous lap before the start of timing clears bit 1, which leaves
  // 0x0105.
  EXPECT_EQ(matrix.GetLapState(0, 0), 0x0105);
  // The file now holds the table in force.
  EXPECT_EQ(ReadFile(), matrix.GetImage());
  EXPECT_TRUE(m_log.items.empty());
}

TEST_F(TheMatrixFile, ACutWordKeepsItsOtherByte) {
  // The explicit length is needed, as the string would otherwise end at its first zero byte. Three
  // bytes fill word 0 and the low byte of word 1.
  WriteFile(std::string("\x00\x00\x00", 3));
  CTheMatrix matrix;
  matrix.SetDefaults();
  matrix.SetWord(1, 0x1234);
  // Load() is called directly so that the 0x1234 set above is still in the table: its low byte is
  // replaced and its high byte 0x12 stays. A file that ends inside a word still counts as read.
  EXPECT_EQ(matrix.Load(m_path, nullptr), CTheMatrix::ELoad::kRead);
  EXPECT_EQ(matrix.GetWord(0), 0);
  EXPECT_EQ(matrix.GetWord(1), 0x1200);
}

TEST_F(TheMatrixFile, ALongerFileGivesItsFirst720BytesAndIsRewritten) {
  std::string bytes = DefaultImage();
  // Differs from the default 0, so finding 1 in word 0 shows that the file was used and not passed
  // over for its length.
  bytes[0] = 1;
  bytes += "trailing";
  WriteFile(bytes);
  CTheMatrix matrix;
  matrix.Initialise(m_folder, &m_log);
  EXPECT_EQ(matrix.GetWord(0), 1);
  EXPECT_EQ(ReadFile(), bytes.substr(0, 720));
}

TEST_F(TheMatrixFile, AFileEqualToTheTableIsNotRewritten) {
  std::string bytes = DefaultImage();
  bytes[2] = 3;  // a rule of the organiser's own
  WriteFile(bytes);
  struct stat before {};
  ASSERT_EQ(stat(m_path.c_str(), &before), 0);
  CTheMatrix matrix;
  matrix.Initialise(m_folder, &m_log);
  struct stat after {};
  ASSERT_EQ(stat(m_path.c_str(), &after), 0);
  // A file replaced by a new one would normally have another inode number. The table was changed
  // by one rule, so the comparison that avoids the save must be with the loaded table and not with
  // the defaults.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(matrix.GetWord(1), 3);
  EXPECT_EQ(ReadFile(), bytes);
}

TEST_F(TheMatrixFile, ADirectoryAtThePathIsReportedAndLeftAlone) {
  fs::create_directories(m_path);
  CTheMatrix matrix;
  matrix.Initialise(m_folder, &m_log);
  EXPECT_TRUE(fs::is_directory(m_path));
  EXPECT_EQ(matrix.GetImage(), DefaultImage());
  // A single item also shows that no save was tried after the failed read, since saving over a
  // directory would have failed and been reported too.
  ASSERT_EQ(m_log.items.size(), 1u);
  EXPECT_NE(m_log.items[0].text.find("could not be read"), std::string::npos) << m_log.items[0].text;
  EXPECT_EQ(m_log.items[0].nPriority, 50);
}

TEST_F(TheMatrixFile, AnUnreadableFileIsReportedAndNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
  std::string bytes = DefaultImage();
  // Makes the file differ from the defaults, whose word 0 is 0. The test can then see both that
  // the file kept its 9 and that the matrix fell back to the defaults.
  bytes[0] = 9;
  WriteFile(bytes);
  ASSERT_EQ(chmod(m_path.c_str(), 0), 0);
  CTheMatrix matrix;
  matrix.Initialise(m_folder, &m_log);
  // Must come before ReadFile(), which would otherwise return an empty string.
  ASSERT_EQ(chmod(m_path.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(), bytes);
  EXPECT_EQ(matrix.GetWord(0), 0);
  ASSERT_EQ(m_log.items.size(), 1u);
  EXPECT_NE(m_log.items[0].text.find("could not be read"), std::string::npos);
}

TEST_F(TheMatrixFile, AFailedSaveIsReported) {
  // With the directory gone there is no file to read and no place to write one. The missing file
  // is not reported, only the failed save, and Initialise() does not create the directory.
  fs::remove_all(m_folder + "Config");
  CTheMatrix matrix;
  matrix.Initialise(m_folder, &m_log);
  EXPECT_EQ(matrix.GetImage(), DefaultImage());
  ASSERT_EQ(m_log.items.size(), 1u);
  EXPECT_NE(m_log.items[0].text.find("could not be saved"), std::string::npos) << m_log.items[0].text;
  EXPECT_FALSE(fs::exists(m_path));
}

}  // namespace
