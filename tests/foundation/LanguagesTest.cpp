/*
 * Exercises the language tables: listing and selecting language files, looking up and formatting
 * texts, and the binary form that carries a whole instance. Most tests write small files into a
 * temporary folder, Load an instance with a short English table and that folder, select a language
 * by id and then translate. A lookup goes from the selected table to English and at last to the
 * key itself. Much of the effort goes into texts from files or streams, which may serve as printf
 * formats only if their conversions agree with a reference text. The last tests check that
 * comparison and the program's built-in English table directly.
 */
#include "foundation/Languages.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The reference texts for most tests. Their conversions decide which file texts are accepted: two
// strings for lgHint_Name_Version_Server, an integer and then a string for the closing message,
// and none for the others.
const SLanguagePair kTestEnglish[] = {
    {"lgLabel_Lap", "Lap"},
    {"lgLabel_Laps", "Laps"},
    {"lgHint_Name_Version_Server", "%s Server %s"},
    {"lgMsgGeneral_Close_Server_Program_Remote_Connections",
     "%d other computer(s) are linked to this server.\nDo you really want to close %s?"},
    {"lgHeader_CarBike", "Car/Bike"},
    {"lgHeader_Car", "Car"},
    {"lgLabel_Yes", "Yes"},
};

class LanguagesTest : public testing::Test {
 protected:
  // Every test gets a folder of its own, so a file left by one cannot turn up in the listing of
  // another. mkdtemp fills in the six X in place, which is why the template is a writable array
  // and not a pointer to a literal.
  void SetUp() override {
    char szTemplate[] = "/tmp/velion_languages_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szTemplate));
    m_folder = szTemplate;
    fs::create_directories(m_folder / "Languages");
  }
  void TearDown() override {
    // Some tests install a local CLanguages as the shared instance. Clearing it here also covers a
    // test that left early at a failed ASSERT, so the next test does not start with a pointer to a
    // destroyed object.
    CLanguages::SetInstance(nullptr);
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  // Writes a language file; nCut drops that many bytes from its end.
  fs::path WriteFile(const std::string& strFile, uint32_t nId, const std::string& strName, const Pairs& pairs,
                     size_t nCut = 0) {
    // The layout is the header word, the id, the name, the number of pairs and then key and text
    // for each pair. The order must match what the loader reads, and the count is written in full
    // even when nCut later removes the end of the last pair.
    CZBBuffer buffer;
    buffer.WriteUInt(0x4C414E47);  // header word, kept as it is
    buffer.WriteUInt(nId);
    buffer.WriteString(strName);
    buffer.WriteUInt(static_cast<uint32_t>(pairs.size()));
    for (const auto& pair : pairs) {
      buffer.WriteString(pair.first);
      buffer.WriteString(pair.second);
    }
    const fs::path path = m_folder / "Languages" / strFile;
    std::ofstream out(path, std::ios::binary);
    // nCut must not exceed the buffer's length, since the subtraction is unsigned and would wrap
    // to a huge size.
    out.write(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength() - nCut);
    return path;
  }

  void Load(CLanguages& languages) {
    languages.Load(kTestEnglish, sizeof kTestEnglish / sizeof kTestEnglish[0], m_folder.string());
  }

  std::vector<uint32_t> ListedIds(const CLanguages& languages) {
    std::vector<uint32_t> ids;
    CLanguage language;
    // The loop relies on GetLanguage returning false for the first index past the end; the ids
    // come back in listing order.
    for (int i = 0; languages.GetLanguage(i, language); ++i) ids.push_back(language.GetId());
    return ids;
  }

  fs::path m_folder;
};

// Id 9 is English. It is listed and current even when the folder is missing, and it has no path
// because its texts come from the table given to Load.
TEST_F(LanguagesTest, WithoutFilesOnlyEnglishAndItsFallbacks) {
  std::error_code ec;
  fs::remove_all(m_folder / "Languages", ec);
  CLanguages languages;
  Load(languages);
  EXPECT_EQ(std::vector<uint32_t>{9}, ListedIds(languages));
  CLanguage english;
  ASSERT_TRUE(languages.GetLanguage(0, english));
  EXPECT_EQ("English", english.GetName());
  EXPECT_EQ("", english.GetPath());
  EXPECT_EQ(9, languages.GetCurrentLanguage());
  EXPECT_EQ("Laps", languages.Translate("lgLabel_Laps"));
  EXPECT_EQ("Velion Server 1.1.3", languages.Translate("lgHint_Name_Version_Server", "Velion", "1.1.3"));
  // Unknown keys give themselves, never formatted, even with values.
  EXPECT_EQ("lgNoSuch_%s%n", languages.Translate("lgNoSuch_%s%n", "x"));
  // The unformatted lookup gives a text with conversions as it stands, for keys from outside.
  EXPECT_EQ("Velion Server 1.1.3", languages.Translate("lgHint_Name_Version_Server", "Velion", "1.1.3"));
  EXPECT_EQ(std::string::npos, languages.TranslateUnformatted("lgHint_Name_Version_Server").find("Velion"));
  EXPECT_NE(std::string::npos, languages.TranslateUnformatted("lgHint_Name_Version_Server").find("%s"));
  EXPECT_EQ("Laps", languages.TranslateUnformatted("lgLabel_Laps"));
  EXPECT_EQ("lgNoSuch_%s%n", languages.TranslateUnformatted("lgNoSuch_%s%n"));
  // SelectLanguage returns true only when the language really changes, so false can mean "already
  // current" as well as "could not be selected".
  EXPECT_FALSE(languages.SelectLanguage(9));   // already current
  EXPECT_FALSE(languages.SelectLanguage(19));  // not listed
}

TEST_F(LanguagesTest, ListingPassesOverEnglishDuplicatesAndBrokenFiles) {
  // The letters in front fix the order of the names. The first file with an id wins, so Nederlands
  // stays and Vlaams is dropped, and a file that claims id 9 cannot replace the built-in English.
  WriteFile("a_dutch.lang", 19, "Nederlands", {{"lgLabel_Laps", "Ronden"}});
  WriteFile("b_dutch_again.lang", 19, "Vlaams", {{"lgLabel_Laps", "Toeren"}});
  WriteFile("c_english.lang", 9, "Other English", {{"lgLabel_Laps", "Circuits"}});
  WriteFile("d_german.lang", 7, "Deutsch", {{"lgLabel_Laps", "Runden"}});
  // The literal is split because the letter a is a hex digit too and would otherwise be taken into
  // the \xE7 escape.
  WriteFile("e_cut.lang", 12, "Fran\xE7" "ais", {}, 6);  // the name is cut short
  std::ofstream(m_folder / "Languages" / "f_empty.lang");
  WriteFile("g_not_a_language.txt", 10, "Espa\xF1ol", {});
  CLanguages languages;
  Load(languages);
  // The expected ids follow the file names, so the listing must not depend on the order in which
  // the file system returns its entries.
  EXPECT_EQ((std::vector<uint32_t>{9, 19, 7}), ListedIds(languages));
  CLanguage dutch;
  ASSERT_TRUE(languages.GetLanguage(1, dutch));
  EXPECT_EQ("Nederlands", dutch.GetName());
  EXPECT_EQ(0x4C414E47u, dutch.GetHeader());
  EXPECT_EQ(9, languages.GetCurrentLanguage());
  // Selecting reads the texts of the file that was listed: "Ronden" from the first Dutch file, not
  // "Toeren" from the second.
  ASSERT_TRUE(languages.SelectLanguage(19));
  EXPECT_EQ("Ronden", languages.Translate("lgLabel_Laps"));
}

TEST_F(LanguagesTest, LookupOrderSelectedThenEnglishThenKey) {
  WriteFile("german.lang", 7, "Deutsch",
            {{"lgLabel_Laps", "Runden"},
             {"lgLabel_Lap", ""},                  // empty: English serves
             {"lgLabel_Yes", "Ja"},
             {"lgLabel_Yes", "Jawohl"},            // a later pair replaces an earlier one
             {"lgOnlyGerman_Text", "Nur deutsch"},
             {"lgHint_Name_Version_Server", "%s-Server %s"}});
  CLanguages languages;
  Load(languages);
  ASSERT_TRUE(languages.SelectLanguage(7));
  EXPECT_EQ(7, languages.GetCurrentLanguage());
  EXPECT_EQ("Runden", languages.Translate("lgLabel_Laps"));
  EXPECT_EQ("Lap", languages.Translate("lgLabel_Lap"));
  EXPECT_EQ("Jawohl", languages.Translate("lgLabel_Yes"));
  EXPECT_EQ("Car/Bike", languages.Translate("lgHeader_CarBike"));  // missing in the file
  EXPECT_EQ("Nur deutsch", languages.Translate("lgOnlyGerman_Text"));
  EXPECT_EQ("Velion-Server 1.1.3", languages.Translate("lgHint_Name_Version_Server", "Velion", "1.1.3"));
  EXPECT_EQ("lgNoSuch_Key", languages.Translate("lgNoSuch_Key"));
  EXPECT_FALSE(languages.SelectLanguage(7));
  ASSERT_TRUE(languages.SelectLanguage(9));  // back to English, which has no file
  // Going back must drop the German table completely. A key that only the German file had now
  // falls through English and comes back as the key.
  EXPECT_EQ("Laps", languages.Translate("lgLabel_Laps"));
  EXPECT_EQ("lgOnlyGerman_Text", languages.Translate("lgOnlyGerman_Text"));
}

// A language file is outside input: its texts are used as formats only where their
// conversions take the same values as the English text's.
TEST_F(LanguagesTest, HostileFileNeverReachesPrintfWithOtherConversions) {
  WriteFile("hostile.lang", 7, "Feindlich",
            {{"lgLabel_Laps", "%s%s%s%s%n"},
             {"lgLabel_Lap", "%d Runde"},
             {"lgHint_Name_Version_Server", "%d %s"},
             {"lgMsgGeneral_Close_Server_Program_Remote_Connections", "%2$s hat %1$d Verbindungen"},
             {"lgLabel_Yes", "100%"},
             {"lgHeader_CarBike", "%%Rad%%"},
             {"lgOnlyHere_Text", "%s"},
             {"lgOnlyHere_Plain", "Ohne Werte"}});
  CLanguages languages;
  Load(languages);
  ASSERT_TRUE(languages.SelectLanguage(7));
  EXPECT_EQ("Laps", languages.Translate("lgLabel_Laps"));
  EXPECT_EQ("Lap", languages.Translate("lgLabel_Lap"));
  EXPECT_EQ("Velion Server 1.1.3", languages.Translate("lgHint_Name_Version_Server", "Velion", "1.1.3"));
  EXPECT_EQ("2 other computer(s) are linked to this server.\nDo you really want to close Velion?",
            languages.Translate("lgMsgGeneral_Close_Server_Program_Remote_Connections", 2, "Velion"));
  EXPECT_EQ("Yes", languages.Translate("lgLabel_Yes"));
  // The text still goes through the formatter when the caller passes no values, which is why each
  // "%%" comes out as one "%".
  EXPECT_EQ("%Rad%", languages.Translate("lgHeader_CarBike"));  // "%%" takes no value: allowed
  // With no English text to compare against, a file text is accepted only if it takes no values.
  // This one wants a string, so the key is shown even though the caller passes one.
  EXPECT_EQ("lgOnlyHere_Text", languages.Translate("lgOnlyHere_Text", "x"));
  EXPECT_EQ("Ohne Werte", languages.Translate("lgOnlyHere_Plain"));
}

// A switch must succeed completely or change nothing: the new file is read at selection time,
// after the listing, and may be gone or different by then.
TEST_F(LanguagesTest, VanishedOrDamagedFileKeepsTheCurrentLanguage) {
  const fs::path german = WriteFile("german.lang", 7, "Deutsch", {{"lgLabel_Laps", "Runden"}});
  const fs::path dutch = WriteFile("dutch.lang", 19, "Nederlands", {{"lgLabel_Laps", "Ronden"}, {"lgLabel_Lap", "Ronde"}});
  CLanguages languages;
  Load(languages);
  ASSERT_TRUE(languages.SelectLanguage(7));
  // The listing still holds the Dutch entry, so the failure comes from opening the file and not
  // from an unknown id.
  fs::remove(dutch);
  EXPECT_FALSE(languages.SelectLanguage(19));
  EXPECT_EQ(7, languages.GetCurrentLanguage());
  EXPECT_EQ("Runden", languages.Translate("lgLabel_Laps"));
  // The same file cut in its last text: a damaged file is refused whole.
  WriteFile("dutch.lang", 19, "Nederlands", {{"lgLabel_Laps", "Ronden"}, {"lgLabel_Lap", "Ronde"}}, 2);
  EXPECT_FALSE(languages.SelectLanguage(19));
  EXPECT_EQ("Runden", languages.Translate("lgLabel_Laps"));
}

TEST_F(LanguagesTest, OverlongTextsAreCutOrPassedOver) {
  // One character over the limit for a string in a file. Only this pair is passed over; the reader
  // must still find the start of the next pair, as "Runde" shows.
  const std::string overlong(CLanguages::kMaxFileString + 1, 'k');
  WriteFile("german.lang", 7, "Deutsch", {{"lgLabel_Laps", overlong}, {"lgLabel_Lap", "Runde"}});
  CLanguages languages;
  Load(languages);
  ASSERT_TRUE(languages.SelectLanguage(7));
  EXPECT_EQ("Laps", languages.Translate("lgLabel_Laps"));
  EXPECT_EQ("Runde", languages.Translate("lgLabel_Lap"));
  // The 600 characters alone are more than a result can hold, so the cut falls inside the first
  // value and neither " Server " nor the version appears. One place of kMaxText goes to the
  // terminator, hence kMaxText - 1.
  const std::string result = languages.Translate("lgHint_Name_Version_Server", std::string(600, 'x').c_str(), "1");
  EXPECT_EQ(CLanguages::kMaxText - 1, result.size());
  EXPECT_EQ(std::string(CLanguages::kMaxText - 1, 'x'), result);
  char sz[8];
  EXPECT_STREQ("Runde", languages.TranslateInto(sz, sizeof sz, "lgLabel_Lap"));
  // Eight bytes hold seven characters and the terminator, so an unknown key is cut to "lgLabel"
  // like any other text.
  EXPECT_STREQ("lgLabel", languages.TranslateInto(sz, sizeof sz, "lgLabel_Unknown_Key"));
}

TEST_F(LanguagesTest, AliasTakesTheSourceText) {
  CLanguages languages;
  Load(languages);
  languages.Alias("lgHeader_Car", "lgHeader_CarBike");
  EXPECT_EQ("Car/Bike", languages.Translate("lgHeader_Car"));
  // A source key that does not exist must leave the target as it was, with the text from the alias
  // before, and must not store the source's name as a text.
  languages.Alias("lgHeader_Car", "lgNoSuch_Source");
  EXPECT_EQ("Car/Bike", languages.Translate("lgHeader_Car"));
  // The target need not exist beforehand; the alias creates it.
  languages.Alias("lgNew_Key", "lgLabel_Yes");
  EXPECT_EQ("Yes", languages.Translate("lgNew_Key"));
}

TEST_F(LanguagesTest, BinaryFormRoundTripsAndRefusesAShortStream) {
  WriteFile("german.lang", 7, "Deutsch", {{"lgLabel_Laps", "Runden"}});
  CLanguages source;
  Load(source);
  ASSERT_TRUE(source.SelectLanguage(7));
  CZBBuffer buffer;
  source.Serialize(buffer, false);

  // This instance never calls Load, so its list, its current language and both layers of texts can
  // only come from the stream.
  CLanguages copy;
  // Writing leaves the position at the end; without the Rewind there would be nothing left to
  // read.
  buffer.Rewind();
  copy.Serialize(buffer, true);
  ASSERT_FALSE(buffer.IsFailed());
  EXPECT_EQ(7, copy.GetCurrentLanguage());
  EXPECT_EQ((std::vector<uint32_t>{9, 7}), ListedIds(copy));
  EXPECT_EQ("Runden", copy.Translate("lgLabel_Laps"));
  EXPECT_EQ("Car/Bike", copy.Translate("lgHeader_CarBike"));
  // Writing the copy out again must give the same bytes, which also catches state that the lookups
  // above do not reach, such as names and paths.
  CZBBuffer again;
  copy.Serialize(again, false);
  ASSERT_EQ(buffer.GetLength(), again.GetLength());
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), again.GetData(), buffer.GetLength()));

  CZBBuffer shortStream;
  // Three bytes short, so the failure shows only near the end, after the list and most texts have
  // been read. None of it may be applied: the current language, the list and the texts must all be
  // those from before the call.
  shortStream.WriteBytes(buffer.GetData(), buffer.GetLength() - 3);
  shortStream.Rewind();
  CLanguages untouched;
  Load(untouched);
  untouched.Serialize(shortStream, true);
  EXPECT_TRUE(shortStream.IsFailed());
  EXPECT_EQ(9, untouched.GetCurrentLanguage());
  EXPECT_EQ((std::vector<uint32_t>{9, 7}), ListedIds(untouched));
  EXPECT_EQ("Laps", untouched.Translate("lgLabel_Laps"));
}

// The binary form may come from outside (a console, a file): the paths it lists never make
// the program open anything but a regular file directly in its own "Languages" folder.
TEST_F(LanguagesTest, BinaryFormPathsOpenOnlyRegularFilesInTheLanguagesFolder) {
  WriteFile("german.lang", 7, "Deutsch", {{"lgLabel_Laps", "Runden"}});
  // A valid language file outside the folder, reachable through a link inside it.
  const fs::path outside =
      WriteFile("../outside.lang", 31, "Draussen", {{"lgLabel_Laps", "Draussen"}}).lexically_normal();
  const fs::path languagesFolder = m_folder / "Languages";
  // The link's name is inside the folder and its target is a valid language file, so a check of
  // the path text alone would let it through.
  fs::create_symlink(outside, languagesFolder / "link.lang");
  const fs::path fifo = languagesFolder / "fifo.lang";
  // Opening a FIFO for reading blocks until a writer appears, so both the listing and the
  // selection must recognise it without a blocking open.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  CLanguages listing;
  Load(listing);
  EXPECT_EQ((std::vector<uint32_t>{9, 7}), ListedIds(listing));  // the link and the FIFO are passed over

  const struct {
    const char* pszWhat;
    std::string strPath;
  } kCases[] = {
      {"absolute path outside", outside.string()},
      {"escape through ..", (languagesFolder / ".." / "outside.lang").string()},
      {"relative escape", "../outside.lang"},
      {"the folder itself", (languagesFolder / "..").string()},
      {"link inside pointing outside", (languagesFolder / "link.lang").string()},
      {"FIFO inside", fifo.string()},
      {"embedded NUL", (languagesFolder / "german.lang").string() + std::string(1, '\0') + "/../../outside.lang"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    CLanguages source;
    Load(source);
    // Id 30 is used by no file here, so the entry cannot be dropped as a duplicate and
    // SelectLanguage(30) can only mean this path.
    source.AddLanguage(30, 0, "Hostile", c.strPath);
    CZBBuffer buffer;
    source.Serialize(buffer, false);

    CLanguages languages;
    Load(languages);
    buffer.Rewind();
    languages.Serialize(buffer, true);
    ASSERT_FALSE(buffer.IsFailed());
    const std::vector<uint32_t> ids = ListedIds(languages);
    CLanguage hostile;
    // If the id is missing, the index equals the size of the list, GetLanguage returns false and
    // the ASSERT stops the test before the path is compared.
    ASSERT_TRUE(languages.GetLanguage(static_cast<int>(std::find(ids.begin(), ids.end(), 30) - ids.begin()), hostile));
    EXPECT_EQ(c.strPath, hostile.GetPath());  // kept as read: the form round-trips unchanged

    // A blocking open would hang here: give up after a while and release a waiting FIFO reader.
    auto selected = std::async(std::launch::async, [&] { return languages.SelectLanguage(30); });
    if (selected.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Opening the write end releases a reader stuck in open, and closing it lets that reader see
      // the end of the file. O_NONBLOCK makes this open fail at once when no reader waits, instead
      // of blocking the test too. Without the release, get() below would wait forever.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      ADD_FAILURE() << "selecting blocked";
    }
    EXPECT_FALSE(selected.get());
    EXPECT_EQ(9, languages.GetCurrentLanguage());
    EXPECT_EQ("Laps", languages.Translate("lgLabel_Laps"));
    // The genuine file listed in the same form still selects.
    ASSERT_TRUE(languages.SelectLanguage(7));
    EXPECT_EQ("Runden", languages.Translate("lgLabel_Laps"));
  }

  // Without a Load there is no folder to read from: a form alone opens nothing.
  CZBBuffer buffer;
  // The paths in this form are the real ones and the German file still exists, so only the missing
  // folder can make the selection fail.
  listing.Serialize(buffer, false);
  buffer.Rewind();
  CLanguages fresh;
  fresh.Serialize(buffer, true);
  ASSERT_FALSE(buffer.IsFailed());
  EXPECT_FALSE(fresh.SelectLanguage(7));
  EXPECT_EQ(9, fresh.GetCurrentLanguage());
}

// The binary form may come from outside: its English texts pass the same checks as a
// language file's, against the texts held now or, in a fresh instance, the built-in ones.
TEST_F(LanguagesTest, BinaryFormNeverReachesPrintfWithOtherConversions) {
  CZBBuffer buffer;
  // Written by hand because Serialize would not produce such texts: the current language 9, an
  // empty language list, then the English pairs and the selected pairs, each table with its count
  // in front.
  buffer.WriteInt(9).WriteUInt(0);
  const Pairs defaults = {{"lgLabel_Laps", "%s%s%s%n"},
                          {"lgHint_Name_Version_Server", "%n %s"},
                          {"lgHeader_CarBike", "Rad"},
                          {"lgStreamOnly_Text", "%s"},
                          {"lgStreamOnly_Plain", "Plain"}};
  // This "%s" must not show either: lgHeader_CarBike takes no values, so "Rad" from the table
  // before it stays in use.
  const Pairs selected = {{"lgHeader_CarBike", "%s"}};
  for (const Pairs* pPairs : {&defaults, &selected}) {
    buffer.WriteUInt(static_cast<uint32_t>(pPairs->size()));
    for (const auto& pair : *pPairs) buffer.WriteString(pair.first).WriteString(pair.second);
  }
  // The two rounds differ in where the reference texts come from: the table given to Load, or the
  // built-in one. The results must be the same, so the keys used here need matching conversions in
  // both.
  for (const bool bLoadedBefore : {true, false}) {
    SCOPED_TRACE(bLoadedBefore ? "loaded instance" : "fresh instance");
    CLanguages languages;
    if (bLoadedBefore) Load(languages);
    buffer.Rewind();
    languages.Serialize(buffer, true);
    ASSERT_FALSE(buffer.IsFailed());
    EXPECT_EQ("Laps", languages.Translate("lgLabel_Laps"));
    EXPECT_EQ("Velion Server 1.1.3", languages.Translate("lgHint_Name_Version_Server", "Velion", "1.1.3"));
    EXPECT_EQ("Rad", languages.Translate("lgHeader_CarBike"));
    EXPECT_EQ("lgStreamOnly_Text", languages.Translate("lgStreamOnly_Text", "x"));
    EXPECT_EQ("Plain", languages.Translate("lgStreamOnly_Plain"));
  }
}

TEST_F(LanguagesTest, FormattersUseTheProgramTables) {
  WriteFile("german.lang", 7, "Deutsch",
            {{"lgLabel_Laps", "Runden"}, {"lgLabel_Lap", "Runde"},
             {"lgcycleLabel_posdowntime_second", ". mit"}});
  CLanguages languages;
  languages.Load(kEnglishTexts, kEnglishTextCount, m_folder.string());
  // FormatDiff and FormatPositionDownTime take no language argument; they find their labels
  // through the shared instance, so a switch on this object shows in their next result.
  CLanguages::SetInstance(&languages);
  char sz[100];
  // The number of laps sits in the bits from 48 up, so int64_t(2) << 48 is a gap of two laps. One
  // lap takes lgLabel_Lap, more take lgLabel_Laps.
  EXPECT_STREQ("+2 Laps", FormatDiff(sz, sizeof sz, int64_t(2) << 48, true, true, 3, 0, 0, 0));
  ASSERT_TRUE(languages.SelectLanguage(7));
  EXPECT_STREQ("+2 Runden", FormatDiff(sz, sizeof sz, int64_t(2) << 48, true, true, 3, 0, 0, 0));
  EXPECT_STREQ("+1 Runde", FormatDiff(sz, sizeof sz, int64_t(1) << 48, true, true, 3, 0, 0, 0));
  // The time is in microseconds, so 1500000 gives 1.500. The position 2 comes first, and the label
  // ". mit" follows it directly.
  EXPECT_STREQ("2. mit 1.500", FormatPositionDownTime(sz, sizeof sz, 0, 0, 2, 1500000));
  CLanguages::SetInstance(nullptr);
  // Without an installed instance the labels are the built-in English ones again, although the
  // local object still has German selected.
  EXPECT_STREQ("+2 Laps", FormatDiff(sz, sizeof sz, int64_t(2) << 48, true, true, 3, 0, 0, 0));
}

TEST_F(LanguagesTest, LongLapLabelLeavesTheGapEmpty) {
  WriteFile("german.lang", 7, "Deutsch", {{"lgLabel_Laps", "Runden hinter dem Fuehrenden"}});
  CLanguages languages;
  Load(languages);
  CLanguages::SetInstance(&languages);
  ASSERT_TRUE(languages.SelectLanguage(7));
  char sz[100];
  // "+12345 Runden hinter dem Fuehrenden" has more than the gap's 31 characters.
  EXPECT_STREQ("", FormatDiff(sz, sizeof sz, int64_t(12345) << 48, true, true, 3, 0, 0, 0));
  // This text has exactly 31 characters, 3 for "+2 " and 28 for the label, so it just fits. With
  // "+12345 " it comes to 35, and a text that does not fit is left out whole, not cut.
  EXPECT_STREQ("+2 Runden hinter dem Fuehrenden", FormatDiff(sz, sizeof sz, int64_t(2) << 48, true, true, 3, 0, 0, 0));
}

// Consoles switch the language while module threads translate: every lookup must see one
// whole table (run under the address sanitizer, a freed table would show here).
TEST_F(LanguagesTest, SwitchingWhileOtherThreadsTranslate) {
  WriteFile("german.lang", 7, "Deutsch", {{"lgLabel_Laps", "Runden"}, {"lgHint_Name_Version_Server", "%s-Server %s"}});
  WriteFile("dutch.lang", 19, "Nederlands", {{"lgLabel_Laps", "Ronden"}});
  CLanguages languages;
  Load(languages);
  std::atomic<bool> bStop{false};
  std::atomic<int> nBad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      const std::set<std::string> laps = {"Laps", "Runden", "Ronden"};
      // Two forms are enough for three languages: the Dutch file has no hint text, so it gives the
      // English one.
      const std::set<std::string> hints = {"V Server 1", "V-Server 1"};
      while (!bStop.load()) {
        if (!laps.count(languages.Translate("lgLabel_Laps"))) ++nBad;
        if (!hints.count(languages.Translate("lgHint_Name_Version_Server", "V", "1"))) ++nBad;
      }
    });
  for (int i = 0; i < 150; ++i) {
    // The order 7, 19, 9 never asks for the language that is already current, which would return
    // false. EXPECT matters here: an ASSERT would leave the function while the threads can still
    // be joined, and destroying them in that state ends the program.
    EXPECT_TRUE(languages.SelectLanguage(i % 3 == 0 ? 7 : i % 3 == 1 ? 19 : 9));
    languages.Alias("lgHeader_Car", "lgHeader_CarBike");
  }
  bStop = true;
  // Joining comes before the count is read and before the locals that the threads hold by
  // reference go out of scope.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, nBad.load());
}

// The first text is the reference and the second the candidate. They match when the candidate
// takes the same values in the same order; plain text, flags and moderate widths may differ. A "*"
// takes an int of its own, so "%.*s" and "%s" do not match.
TEST(FormatConversionsTest, Table) {
  const struct {
    const char* pszReference;
    const char* pszCandidate;
    bool bMatch;
  } kCases[] = {
      {"%s Server %s", "%s-Server %s", true},
      {"%d %s", "%5d Rechner, %-10s", true},
      {"%d", "%s", false},
      {"%d", "%ld", false},
      {"%lld", "%ld", true},        // both 64-bit here
      {"%u", "%x", true},
      {"%f", "%.2g", true},
      {"%s", "%s%n", false},
      {"%s", "%1$s", false},
      {"%d%%", "%d %%", true},
      {"%.*s", "%.*s", true},
      {"%.*s", "%s", false},
      {"abc", "abc %", false},      // a lone '%' at the end
      {"abc", "%ls", false},
      {"", "", true},
      // Widths and precisions beyond any result would cost seconds per lookup.
      {"%s Server %s", "%999999999s Server %s", false},
      {"%f", "%.99999999f", false},
      {"%d", "%4294967306d", false},  // wraps to 10 in 32 bits
      {"%s", "%512s", false},
      {"%s", "%511s", true},
      {"%f", "%8.511f", true},
      // A value meant to be shown never becomes a width or precision.
      {"%d laps, %d riders", "%*d", false},
      {"%d %s", "%*s", false},
      {"%d %f", "%.*f", false},
      {"%*d", "%*d", true},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.bMatch, FormatConversionsMatch(c.pszReference, c.pszCandidate))
        << c.pszReference << " / " << c.pszCandidate;
}

TEST(EnglishTextsTest, KeysUniqueTextsSafeAndValuesWhereUsed) {
  std::set<std::string> keys;
  for (size_t i = 0; i < kEnglishTextCount; ++i) {
    const SLanguagePair& pair = kEnglishTexts[i];
    EXPECT_EQ(0, std::strncmp(pair.pszKey, "lg", 2)) << pair.pszKey;
    // insert reports false in second for a key that is already there, which makes a duplicate
    // visible.
    EXPECT_TRUE(keys.insert(pair.pszKey).second) << "twice: " << pair.pszKey;
    EXPECT_NE('\0', pair.pszText[0]) << pair.pszKey;
    EXPECT_TRUE(IsSafeFormat(pair.pszText)) << pair.pszKey;
  }
  // Texts the system shows as given, and the values that callers pass with some keys.
  const struct {
    const char* pszKey;
    const char* pszConversions;
  } kUses[] = {
      {"lgLabel_Lap", ""},
      {"lgLabel_CouldNotStartInternalService", ""},
      {"lgHint_Name_Version_Server", "%s %s"},
      {"lgLabel_Server_Version_Has_Started", "%s %s %s"},
      {"lgMsgGeral_Standby_Program_Message", "%s %s"},
      {"lgMsgGeral_Restart_Program_Timezone", "%s %s %s"},
      {"lgTitle_Restart_Program", "%s"},
      {"lgMenu_Start_Console", "%s"},
      {"lgMenu_Exit_Server", "%s"},
      {"lgMsgGeneral_Close_Server_Program", "%s"},
      {"lgMsgGeneral_Close_Server_Program_Remote_Connections", "%d %s"},
      {"lgLabel_Connected_to_Kernel", "%s %s"},
      {"lgLabel_Disconnected_From_Kernel", "%s %s"},
      {"lgTitle_Server_Information", "%s"},
      {"lgMsgWarning_Failed_to_Write_File", "%s %s"},
      {"lgMsgWarning_Failed_to_Open_File", "%s %s"},
      {"lgTitle_Server_Warning", "%s"},
      {"lgMsgWarning_FAT_Not_Recommend", ""},
  };
  // No instance is installed at this point, so this is the default one with the built-in English
  // texts.
  CLanguages& languages = CLanguages::GetInstance();
  for (const auto& use : kUses) {
    const SLanguagePair* pPair = nullptr;
    for (size_t i = 0; i < kEnglishTextCount && !pPair; ++i)
      if (std::strcmp(kEnglishTexts[i].pszKey, use.pszKey) == 0) pPair = &kEnglishTexts[i];
    // An ASSERT, because the next line reads through the pointer.
    ASSERT_NE(nullptr, pPair) << use.pszKey;
    // The list of conversions serves as the reference, so an empty one demands a text that takes
    // no values. A new value passed by a caller needs a change in the table above as well as in
    // the text.
    EXPECT_TRUE(FormatConversionsMatch(use.pszConversions, pPair->pszText)) << use.pszKey;
  }
  const struct {
    const char* pszKey;
    const char* pszText;
  } kGiven[] = {
      {"lgLabel_Lap", "Lap"},
      {"lgLabel_Laps", "Laps"},
      {"lgMenu_File", "&File"},
      {"lgLabel_ProgramShutdown", "The program will be closed"},
      {"lgHeader_CarBike", "Car/Bike"},
      {"lgcycleLabel_posdowntime_first_finisher", "st in"},
      {"lgcycleLabel_posdowntime_diff", "th a"},
  };
  for (const auto& given : kGiven) EXPECT_EQ(given.pszText, languages.Translate(given.pszKey));
  EXPECT_EQ("Velion server 1.1.3 successfully started on host1",
            languages.Translate("lgLabel_Server_Version_Has_Started", "Velion", "1.1.3", "host1"));
}

}  // namespace
