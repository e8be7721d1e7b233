/*
 * Checks how a competitor stores its fields, copies them to other objects and carries them through
 * three serialized forms: a keyed parameter set, a binary buffer and XML attributes. Most tests
 * fill one object with telling values, pass it through a copy or a form, and compare the target
 * with the expected result. Reading and writing share one method per form, told apart by a bool
 * that is true for reading. The last tests use a fixture that sets a process-wide clock shift and
 * a run with its own category container, because a start time is worked out from the run, the
 * category and the start position together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompetitorTestSupport.h"
#include "foundation/IdText.h"
#include "foundation/Parameters.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "foundation/XMLDocument.h"
#include "foundation/ZBBuffer.h"
#include "model/BaseCompetitor.h"
#include "model/ModifyCompetitor.h"

namespace {

using namespace competitortest;

// Gives the stored words whole, driver bits included, so a comparison notices bits that
// GetTransponder splits off into its second argument.
std::vector<uint32_t> Words(const CBaseCompetitor& c) { return c.GetTransponderWords(); }

// A competitor element written by one document and read from the text of it.
void XmlRoundTrip(CBaseCompetitor& src, CBaseCompetitor& dst) {
  CXMLDocument out, in;
  // A failed ASSERT in this helper returns from the helper alone; the calling test goes on and
  // then reports the fields that were not filled.
  ASSERT_TRUE(out.LoadString("<competitors><competitor/></competitors>"));
  // SerializeXml works on the element found last, so both documents must be positioned on the
  // competitor before the call.
  ASSERT_TRUE(out.FindElement("/competitors/competitor"));
  src.SerializeXml(out, false);
  ASSERT_TRUE(in.LoadString(out.GetDocumentText()));
  ASSERT_TRUE(in.FindElement("/competitors/competitor"));
  dst.SerializeXml(in, true);
}

// Reads one element given as text into the competitor.
void ReadXml(const std::string& strElement, CBaseCompetitor& c) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadString("<competitors>" + strElement + "</competitors>"));
  ASSERT_TRUE(doc.FindElement("/competitors/competitor"));
  c.SerializeXml(doc, true);
}

TEST(Competitor, TransponderWordsKeepOrDropTheDriverBitsByCopy) {
  CBaseCompetitor c;
  // The low 29 bits are the number and the bits above them the driver: 0x20000123 is number 0x123
  // with driver 1.
  c.SetTransponderAt(0, 0x123 | (1u << 29));
  c.SetTransponderAt(1, 0x456);
  uint8_t nDriver = 99;
  EXPECT_EQ(c.GetTransponder(0, &nDriver), 0x123u);
  EXPECT_EQ(nDriver, 1);
  // An index past the end gives 0 and also resets the driver to 0, so a caller does not go on with
  // the 1 from the call before.
  EXPECT_EQ(c.GetTransponder(5, &nDriver), 0u);
  EXPECT_EQ(nDriver, 0);

  CBaseCompetitor assigned;
  // Assignment between competitors strips the driver bits, 0x20000123 becoming 0x123, while
  // CopyIdentity below keeps the word as it is.
  assigned = c;
  EXPECT_EQ(Words(assigned), (std::vector<uint32_t>{0x123, 0x456}));
  CBaseCompetitor identity;
  identity.CopyIdentity(c);
  EXPECT_EQ(Words(identity), Words(c));

  // The change record keeps whole words: the data manager reads it over the held competitor.
  CModifyCompetitor record;
  record = c;
  EXPECT_EQ(Words(record), Words(c));
  CModifyCompetitorVector queue;
  CModifyCompetitor* pChanged = queue.AddChanged(c);
  CZBBuffer sent;
  pChanged->Serialize(sent, false);
  sent.Rewind();
  CBaseCompetitor held;
  // The writer puts the id first but the reader starts after it, so the caller must take the id
  // off the buffer. Without this the id bytes would be read as the first field.
  held.SetId(sent.GetInt());
  held.Serialize(sent, true);
  EXPECT_EQ(Words(held), Words(c));

  // The no-transponder word stays what it is instead of becoming the number 0x1FFFFFFF.
  CBaseCompetitor none;
  none.SetTransponderAt(0, CBaseCompetitor::kNoTransponder);
  assigned = none;
  EXPECT_EQ(Words(assigned), (std::vector<uint32_t>{CBaseCompetitor::kNoTransponder}));
}

TEST(Competitor, CopiesTakeTheirOwnSetsOfFields) {
  CBaseCompetitor src;
  src.SetId(3);
  src.SetRegistration("R");
  src.SetNumber("5");
  src.SetFirstName("F");
  src.SetLastName("L");
  src.SetName("F L");
  src.SetStartPosition(4);
  src.SetCategory(8);
  src.SetPoints(9.5);
  src.SetComment("c");
  src.SetStatus(2);
  src.SetAdditional(0, "a");
  src.SetTransponderAt(0, 77 | (2u << 29));
  src.SetDriver(0, "D");
  src.SetBonusTime(0, 5);
  src.SetHasCorrections(1);

  CBaseCompetitor identity;
  // The target starts with values that differ from the source, so a field that CopyIdentity should
  // leave alone would show if it were copied.
  identity.SetName("keep");
  identity.SetPoints(1.0);
  identity.CopyIdentity(src);
  EXPECT_EQ(identity.GetName(), "keep");
  EXPECT_EQ(identity.GetPoints(), 1.0);
  EXPECT_EQ(identity.GetId(), -1);
  EXPECT_EQ(identity.GetComment(), "c");
  EXPECT_EQ(identity.GetStatus(), 2);
  EXPECT_EQ(identity.GetBonusTimeCount(), 0);

  CBaseCompetitor personal;
  personal.SetCategory(1);
  // A category of -1 leaves the target's own 1 in place, and the 6 passed further down replaces
  // it; the source's 8 is taken in neither case. The transponders come over with the flag true,
  // and then without driver bits: 77 | (2 << 29) arrives as 77.
  personal.CopyPersonalData(src, false, -1);
  EXPECT_EQ(personal.GetCategory(), 1);
  EXPECT_EQ(personal.GetName(), "F L");
  EXPECT_EQ(personal.GetStartPosition(), 4);
  EXPECT_EQ(personal.GetComment(), "");
  EXPECT_EQ(personal.GetTransponderCount(), 0);
  personal.CopyPersonalData(src, true, 6);
  EXPECT_EQ(personal.GetCategory(), 6);
  EXPECT_EQ(Words(personal), (std::vector<uint32_t>{77}));
  EXPECT_EQ(personal.GetDriver(0), "D");

  CBaseCompetitor assigned;
  assigned = src;
  // The corrections mark stays behind in an assignment although the bonus times come along.
  EXPECT_EQ(assigned.GetHasCorrections(), 0);
  EXPECT_EQ(assigned.GetBonusTime(0), 5);
  assigned = assigned;  // changes nothing
  EXPECT_EQ(assigned.GetName(), "F L");

  assigned.ClearIdentity();
  EXPECT_EQ(assigned.GetRegistration() + assigned.GetNumber() + assigned.GetFirstName() + assigned.GetName(), "");
  EXPECT_EQ(assigned.GetCategory(), -1);
  EXPECT_EQ(assigned.GetPoints(), 0.0);
  // Clearing blanks the text of an additional field but keeps its entry, so the count remains 1.
  EXPECT_EQ(assigned.GetAdditionalCount(), 1);
  EXPECT_EQ(assigned.GetAdditional(0), "");
}

TEST(Competitor, ListSettersGrowWithinTheirCapsOnly) {
  CBaseCompetitor c;
  EXPECT_FALSE(c.SetTransponder(0, 0));  // the word 0 is no transponder
  // Setting index 2 of an empty list grows it to three entries and fills the skipped ones with 0.
  EXPECT_TRUE(c.SetTransponder(2, 55));
  EXPECT_EQ(Words(c), (std::vector<uint32_t>{0, 0, 55}));
  EXPECT_FALSE(c.SetTransponder(0, 55));  // already carried
  // SetTransponderAt has no check for duplicates, unlike SetTransponder, so the list is now 55, 0,
  // 55.
  EXPECT_TRUE(c.SetTransponderAt(0, 55));
  EXPECT_TRUE(c.HasTransponder(55));
  EXPECT_FALSE(c.HasTransponder(55 | (1u << 29)));
  // Removal takes out the first match and closes the gap, so 55, 0, 55 becomes 0, 55. Clearing, by
  // contrast, writes 0 in place and keeps the length, and index 7 past the end is ignored.
  c.RemoveTransponder(55);
  EXPECT_EQ(Words(c), (std::vector<uint32_t>{0, 55}));
  c.ClearTransponder(1);
  c.ClearTransponder(7);
  EXPECT_EQ(Words(c), (std::vector<uint32_t>{0, 0}));

  EXPECT_FALSE(c.SetDriver(1, ""));
  // The driver number 255 stands for no driver in the name look-ups, so it is refused as a list
  // index.
  EXPECT_FALSE(c.SetDriver(255, "none"));
  EXPECT_TRUE(c.SetDriver(1, "B"));
  EXPECT_EQ(c.GetDriverCount(), 2);
  EXPECT_EQ(c.GetDriver(0), "");
  EXPECT_EQ(c.GetDriver(9), "");

  // An index from outside is never a size to grow a list to.
  const int kCap = CBaseCompetitor::kMaxListIndex;
  EXPECT_FALSE(c.SetTransponder(kCap, 9));
  EXPECT_FALSE(c.SetTransponderAt(-1, 9));
  EXPECT_FALSE(c.SetAdditional(kCap, "x"));
  EXPECT_FALSE(c.SetAdditional(-1, "x"));
  EXPECT_FALSE(c.SetBonusTime(kCap, 1));
  EXPECT_FALSE(c.SetBonusPoints(kCap, 1.0));
  EXPECT_FALSE(c.SetBonusTime(-1, 1));
  EXPECT_EQ(c.GetTransponderCount(), 2);
  EXPECT_EQ(c.GetAdditionalCount(), 0);
  EXPECT_EQ(c.GetBonusTimeCount(), 0);
  // The last index allowed is one below the cap, and using it grows the list to exactly the cap.
  EXPECT_TRUE(c.SetBonusTime(kCap - 1, 1));
  EXPECT_EQ(c.GetBonusTimeCount(), kCap);
}

TEST(Competitor, BonusSumsCorrectionAndTotalPoints) {
  CBaseCompetitor c;
  EXPECT_EQ(c.GetBonusTimeSum(), 0);
  EXPECT_EQ(c.GetBonusTime(0), 0);
  EXPECT_EQ(c.GetBonusPoints(0), 0.0);
  c.SetBonusTime(2, -3000000);
  c.SetBonusTime(0, -1000000);
  c.SetCorrectionManualBonusPenalty(10000000);
  EXPECT_EQ(c.GetBonusTimeCount(), 3);
  EXPECT_EQ(c.GetBonusTimeSum(), -4000000);
  // The bonus sum is subtracted from the manual correction: 10000000 - (-4000000) = 14000000.
  // Bonus points are added instead: 10.0 + 3.0 - 0.5 = 12.5.
  EXPECT_EQ(c.GetTimeCorrection(), 14000000);
  c.SetBonusPoints(1, 3.0);
  c.SetCorrectionPoints(-0.5);
  c.SetPoints(10.0);
  EXPECT_EQ(c.GetBonusPointsCount(), 2);
  EXPECT_EQ(c.GetTotalPoints(), 12.5);
  c.ClearBonusTimes();
  EXPECT_EQ(c.GetTimeCorrection(), 10000000);
  // Sums saturate instead of overflowing.
  c.SetBonusTime(0, INT64_MAX);
  c.SetBonusTime(1, INT64_MAX);
  c.SetCorrectionManualBonusPenalty(INT64_MIN);
  EXPECT_EQ(c.GetBonusTimeSum(), INT64_MAX);
  // Subtracting the saturated sum from INT64_MIN would leave the range at the low end, so the
  // result stops there.
  EXPECT_EQ(c.GetTimeCorrection(), INT64_MIN);
}

TEST(Competitor, NamedFormTransponderCategoryAndAdditionalRules) {
  CParameters noTransponder;
  noTransponder.Set("number", std::string("5"));
  CBaseCompetitor two;
  two.SetTransponderAt(0, 5);
  two.SetTransponderAt(1, 6);
  // Reading a set without a "transponder" key puts the no-transponder word into entry 0 and leaves
  // later entries alone. An empty list gains that one entry.
  two.SerializeFields(noTransponder, true, kAllFields);
  EXPECT_EQ(Words(two), (std::vector<uint32_t>{0xFFFFFFFFu, 6}));
  CBaseCompetitor none;
  none.SerializeFields(noTransponder, true, kAllFields);
  EXPECT_EQ(Words(none), (std::vector<uint32_t>{0xFFFFFFFFu}));

  // "category" both ways; a set of the older spelling still loads.
  CParameters older;
  older.Set("categoryID", static_cast<int32_t>(12));
  CBaseCompetitor c;
  c.SerializeFields(older, true, kAllFields);
  EXPECT_EQ(c.GetCategory(), 12);
  // With both spellings present "category" wins over the 12, and the unsigned 0xFFFFFFFF is read
  // as the signed -1.
  older.Set("category", static_cast<uint32_t>(0xFFFFFFFFu));
  c.SerializeFields(older, true, kAllFields);
  EXPECT_EQ(c.GetCategory(), -1);
  CParameters written;
  c.SetCategory(7);
  c.SerializeFields(written, false, 0x400);
  EXPECT_EQ(written.GetString("category"), "7");
  EXPECT_FALSE(written.Contains("categoryID"));

  // Additional fields are read only into the entries that exist.
  CParameters fields;
  fields.Set("additional1", std::string("x"));
  fields.Set("additional3", std::string("z"));
  CBaseCompetitor withTwo;
  // Setting entry 1 makes two entries. The keys count from 1, so "additional1" fills entry 0,
  // while "additional3" has no entry to go to and is dropped.
  withTwo.SetAdditional(1, "");
  withTwo.SerializeFields(fields, true, kAllFields);
  EXPECT_EQ(withTwo.GetAdditionalCount(), 2);
  EXPECT_EQ(withTwo.GetAdditional(0), "x");
}

TEST(Competitor, NamedFormWritesTheKeysOfTheMask) {
  CBaseCompetitor c;
  for (int i = 0; i < 8; ++i) c.SetAdditional(i, "a" + std::to_string(i + 1));
  c.SetTransponderAt(0, 99 | (3u << 29));
  CParameters all;
  c.SerializeFields(all, false, 0x7FFFFFFFFFFFFFFFull);
  const char* keys[] = {"id", "number", "firstname", "lastname", "registration", "driverregistration", "comment",
                        "status", "category", "startposition", "gridcomment", "points", "hascorrections",
                        "correctiontotaltime", "correctionbestlaptime", "correctionlaps", "correctionpoints",
                        "correctionposition", "minimumlaptime", "correctionmanualbonuspenalty", "transponder"};
  for (const char* key : keys) EXPECT_TRUE(all.Contains(key)) << key;
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(all.GetString("additional" + std::to_string(i)), "a" + std::to_string(i));
  EXPECT_EQ(all.GetString("transponder"), std::to_string(99u | (3u << 29)));
  // The total, 21 named keys plus 8 additional ones, catches a surplus key that the look-ups above
  // would not notice.
  EXPECT_EQ(all.GetValueCount(), sizeof keys / sizeof keys[0] + 8);

  // Bits that select no key, and the conditions of "transponder" and the additional fields.
  CParameters nothing;
  c.SerializeFields(nothing, false, 0x2 | 0x20 | 0x400000 | 0x800000);
  EXPECT_EQ(nothing.GetValueCount(), 0u);
  CBaseCompetitor bare;
  // Two entries give keys up to "additional2", and an empty transponder list gives no
  // "transponder" key even though the mask asks for it.
  bare.SetAdditional(1, "b");
  CParameters conditional;
  bare.SerializeFields(conditional, false, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_FALSE(conditional.Contains("transponder"));
  EXPECT_TRUE(conditional.Contains("additional2"));
  EXPECT_FALSE(conditional.Contains("additional3"));
}

TEST(Competitor, BinaryReaderDerivesTheName) {
  struct Case {
    const char *pszFirst, *pszLast, *pszName;
  };
  // The blank between the names appears only when both are present. The source's own name is set
  // to "stale" to show that the reader builds the name from its parts.
  const Case cases[] = {{"First", "Last", "First Last"}, {"", "Last", "Last"}, {"First", "", "First"}, {"", "", ""}};
  for (const Case& k : cases) {
    CBaseCompetitor src, dst;
    src.SetFirstName(k.pszFirst);
    src.SetLastName(k.pszLast);
    src.SetName("stale");
    CZBBuffer b;
    src.Serialize(b, false);
    b.Rewind();
    b.GetInt();
    dst.Serialize(b, true);
    EXPECT_EQ(dst.GetName(), k.pszName) << k.pszFirst << "/" << k.pszLast;
  }
}

TEST(Competitor, ARecordThatDoesNotDecodeChangesNothing) {
  CBaseCompetitor src;
  src.SetFirstName("New");
  src.SetTransponderAt(0, 5);
  CZBBuffer b;
  src.Serialize(b, false);
  // The cut lengths count the four id bytes, which are left out of the copy, so the reader gets 0
  // bytes, 16 bytes and all but the last byte. The held competitor must stay untouched even when
  // most fields decode, so nothing may be stored before the whole record is read.
  for (uint32_t nCut : {4u, 20u, b.GetLength() - 1}) {
    CZBBuffer cut;
    cut.WriteBytes(b.GetData() + 4, nCut - 4);
    cut.Rewind();
    CBaseCompetitor held;
    held.SetFirstName("Old");
    held.SetName("Old");
    held.Serialize(cut, true);
    EXPECT_TRUE(cut.IsFailed());
    EXPECT_EQ(held.GetFirstName(), "Old");
    EXPECT_EQ(held.GetName(), "Old");
    EXPECT_EQ(held.GetTransponderCount(), 0);
  }
  // A transponder count the bytes cannot hold.
  CZBBuffer hostile;
  hostile.WriteString("reg");
  hostile.WriteString("");
  // At four bytes a word this count needs 2^32 bytes, which wraps to 0 in 32-bit arithmetic, so a
  // size check done that way would let it pass. The registration decoded before the count must not
  // be stored either.
  hostile.WriteUInt(0x40000000u);
  hostile.Rewind();
  CBaseCompetitor held;
  held.Serialize(hostile, true);
  EXPECT_TRUE(hostile.IsFailed());
  EXPECT_EQ(held.GetRegistration(), "");
}

TEST(Competitor, DisplayAndDriverNames) {
  CBaseCompetitor c;
  c.SetFirstName("First");
  c.SetLastName("Last");
  c.DeriveName();
  struct Case {
    int nMode;
    uint8_t nDriver;
    const char* pszExpected;
  };
  // Mode 1 puts the capitalized last name first, mode 2 puts it second, and other modes such as 7
  // give the plain name. While the driver list is empty the driver number has no effect.
  const Case withoutDrivers[] = {{1, 255, "LAST First"}, {2, 255, "First LAST"}, {0, 255, "First Last"},
                                 {7, 255, "First Last"}, {1, 2, "LAST First"},   {0, 2, "First Last"}};
  for (const Case& k : withoutDrivers)
    EXPECT_EQ(c.GetDisplayName(k.nMode, k.nDriver), k.pszExpected) << k.nMode << "/" << int(k.nDriver);
  EXPECT_EQ(c.GetDriverName(2), "First Last");
  EXPECT_EQ(c.GetDriverName(255), "First Last");
  EXPECT_EQ(c.GetLastNameForDisplay(1), "LAST");
  EXPECT_EQ(c.GetLastNameForDisplay(0), "Last");

  c.SetDriver(0, "Anna");
  c.SetDriver(1, "Bob");
  EXPECT_EQ(c.GetDriverName(1), "Bob");
  // A number past the list gives a placeholder counted from 1, so index 2 reads as rider 3, while
  // 255 still means the competitor itself.
  EXPECT_EQ(c.GetDriverName(2), "?? Rider 3 ??");
  EXPECT_EQ(c.GetDriverName(255), "First Last");
  // A driver is one text without separate first and last names, so modes 1 and 2 capitalize all of
  // it, the placeholder included.
  const Case withDrivers[] = {{0, 1, "Bob"}, {1, 1, "BOB"}, {2, 0, "ANNA"}, {0, 2, "?? Rider 3 ??"},
                              {1, 2, "?? RIDER 3 ??"}, {1, 255, "LAST First"}};
  for (const Case& k : withDrivers)
    EXPECT_EQ(c.GetDisplayName(k.nMode, k.nDriver), k.pszExpected) << k.nMode << "/" << int(k.nDriver);

  // With one part missing no blank is left over, and a first name standing alone keeps its case.
  CBaseCompetitor onlyLast;
  onlyLast.SetLastName("Solo");
  EXPECT_EQ(onlyLast.GetDisplayName(1, 255), "SOLO");
  EXPECT_EQ(onlyLast.GetDisplayName(2, 255), "SOLO");
  CBaseCompetitor onlyFirst;
  onlyFirst.SetFirstName("Solo");
  EXPECT_EQ(onlyFirst.GetDisplayName(1, 255), "Solo");
  EXPECT_EQ(onlyFirst.GetDisplayName(2, 255), "Solo");
}

TEST(Competitor, TextLine) {
  CBaseCompetitor c;
  c.SetRegistration("R1");
  c.SetNumber("12");
  c.SetCategory(3);
  c.SetTransponderAt(0, 1234);
  c.SetFirstName("First");
  c.SetLastName("Last");
  c.SetAdditional(0, "a");
  c.SetAdditional(1, "b");
  // A missing second transponder is written as 0 in its column.
  EXPECT_EQ(c.ToText(), "R1\t\t12\t3\t1234\t0\tFirst\tLast\ta\tb\r\n");
  CBaseCompetitor bare;
  bare.SetTransponderAt(0, 1);
  bare.SetTransponderAt(1, 2 | (1u << 29));
  // The second word is written whole, driver bits included, and the tab after the last name stays
  // even when no additional field follows.
  EXPECT_EQ(bare.ToText(), "\t\t\t-1\t1\t" + std::to_string(2u | (1u << 29)) + "\t\t\t\r\n");
}

TEST(Competitor, XmlReadingRules) {
  CBaseCompetitor c;
  // The bit is set beforehand to show that a "hidden" other than the exact text clears it instead
  // of leaving it as it was.
  c.SetFlags(0x01);
  c.SetFirstName("kept");
  // Index 9 makes ten entries; the XML reader brings the list to eight.
  c.SetAdditional(9, "beyond eight");
  ReadXml("<competitor no=\"7\" transponders=\"1234, 0, 5678\" hidden=\"Yes\" categoryid=\"-1\" additional2=\"b\"/>", c);
  EXPECT_EQ(c.GetNumber(), "7");
  // The 0 in the text is dropped, not kept as a gap, so 5678 moves up to entry 1.
  EXPECT_EQ(Words(c), (std::vector<uint32_t>{1234, 5678}));
  EXPECT_EQ(c.GetFlags() & 0x01, 0);  // "yes" is compared exactly
  EXPECT_EQ(c.GetCategory(), -1);
  EXPECT_EQ(c.GetFirstName(), "kept");
  EXPECT_EQ(c.GetAdditionalCount(), 8);
  EXPECT_EQ(c.GetAdditional(1), "b");

  // Letter codes after the separator's blank are read too.
  ReadXml("<competitor transponders=\"FF-00001, FCF-00002,3\" drivers=\"Anna, , Bob Smith\"/>", c);
  // The expected list comes from the same parser, so this makes sure that the code really yields a
  // word and the comparison means something.
  ASSERT_NE(ParseTransponder("FCF-00002"), 0u);
  EXPECT_EQ(Words(c), (std::vector<uint32_t>{ParseTransponder("FF-00001"), ParseTransponder("FCF-00002"), 3}));
  // A blank driver keeps its place, unlike a 0 among the transponders, because a driver is looked
  // up by index and Bob Smith must stay at 2.
  EXPECT_EQ(c.GetDrivers(), (std::vector<std::string>{"Anna", "", "Bob Smith"}));
  EXPECT_EQ(c.GetNumber(), "");  // "no" is always read
  // A text beyond 29 bits gives its number, never driver bits or the no-transponder word.
  ReadXml("<competitor transponders=\"" + std::to_string(1234u | (7u << 29)) + ", 4294967295\"/>", c);
  EXPECT_EQ(Words(c), (std::vector<uint32_t>{1234, 0x1FFFFFFF}));
}

TEST(Competitor, XmlWriterReadsWhatTheCompetitorHas) {
  CBaseCompetitor src, dst;
  src.SetAdditional(0, "a");
  src.SetAdditional(1, "b");
  src.SetTransponderAt(0, CBaseCompetitor::kNoTransponder);
  CXMLDocument out;
  ASSERT_TRUE(out.LoadString("<c/>"));
  ASSERT_TRUE(out.FindElement("/c"));
  src.SerializeXml(out, false);
  EXPECT_EQ(out.GetAttribute("additional1"), "a");
  EXPECT_EQ(out.GetAttribute("additional2"), "b");
  EXPECT_FALSE(out.HasAttribute("additional3"));
  EXPECT_FALSE(out.HasAttribute("transponders"));  // the no-transponder word is none to export
  EXPECT_FALSE(out.HasAttribute("drivers"));
  EXPECT_EQ(out.GetAttribute("hidden"), "no");
  EXPECT_EQ(out.GetAttribute("points"), "0");

  // Drivers come back as they went, through any number of exports and imports.
  src.SetDriver(0, "Anna");
  src.SetDriver(1, "Bob");
  XmlRoundTrip(src, dst);
  CBaseCompetitor again;
  // The second trip exports what the first one imported, so a blank or separator picked up on the
  // way would show in the names.
  XmlRoundTrip(dst, again);
  EXPECT_EQ(again.GetDrivers(), (std::vector<std::string>{"Anna", "Bob"}));
}

class CompetitorStartTime : public testing::Test {
 protected:
  // One hour east of Greenwich: local time is UTC + 3600 s.
  void SetUp() override {
    STextEnvironment env;
    // The shift is what is added to local time to get UTC, hence negative east of Greenwich. The
    // run starts at 32400 s UTC, which is 36000 s local, and the expected values are local times
    // in microseconds.
    env.pfnClockShift = []() -> int64_t { return -3600 * kOneSecond; };
    SetTextEnvironment(&env);
    m_run.SetDateTime(36000 - 3600);
    CBaseCategory& category = AddCategory(m_run.m_categoryStore, 4);
    category.SetStartTimeOffset(60);
    category.SetCompetitorInterval(30);
    m_competitor.SetCategory(4);
    m_competitor.SetStartPosition(3);
  }
  // The environment outlives the fixture, so the shift has to be taken back or later tests would
  // run with it.
  void TearDown() override { SetTextEnvironment(nullptr); }

  CRunWithContainers m_run;
  CBaseCompetitor m_competitor;
};

TEST_F(CompetitorStartTime, ByRunTypeCategoryAndPosition) {
  struct Case {
    uint8_t nType;
    int32_t nOffset;
    int64_t nExpected;
  };
  // A time trial adds the interval for each position after the first: 36000 + 60 + (3 - 1) * 30 =
  // 36120 s. A handicap uses the offset alone, 36060 s, and the other types listed give no start
  // time.
  const Case cases[] = {
      {CBaseRun::kTypeTimeTrial, 60, 36120000000},
      {CBaseRun::kTypeHandicap, 60, 36060000000},
      {CBaseRun::kTypeRace, 60, kNoTime},
      {CBaseRun::kTypePractice, 60, kNoTime},
      {CBaseRun::kTypeQualify, 60, kNoTime},
      // A negative offset starts before the run, not 136 years after it.
      {CBaseRun::kTypeTimeTrial, -120, 35940000000},
      {CBaseRun::kTypeHandicap, -120, 35880000000},
  };
  for (const Case& k : cases) {
    m_run.SetType(k.nType);
    m_run.m_categoryStore.Find(4)->SetStartTimeOffset(k.nOffset);
    EXPECT_EQ(m_competitor.GetStartTime(&m_run), k.nExpected) << int(k.nType) << "/" << k.nOffset;
  }
}

TEST_F(CompetitorStartTime, WithoutRunPositionOrCategory) {
  m_run.SetType(CBaseRun::kTypeTimeTrial);
  EXPECT_EQ(m_competitor.GetStartTime(nullptr), kNoTime);
  // Position 0 means that none is assigned, so there is no start time even with a valid run and
  // category.
  m_competitor.SetStartPosition(0);
  EXPECT_EQ(m_competitor.GetStartTime(&m_run), kNoTime);
  m_competitor.SetStartPosition(1);
  m_competitor.SetCategory(77);  // not in the run: offset and interval 0
  EXPECT_EQ(m_competitor.GetStartTime(&m_run), 36000000000);
  m_run.DropContainers();
  m_competitor.SetCategory(4);
  // Category 4 has an offset of 60 s, so getting the bare run start shows that a run without
  // containers counts as one that lacks the category.
  EXPECT_EQ(m_competitor.GetStartTime(&m_run), 36000000000);
  // Absurd category values give no time rather than an overflow.
  CRunWithContainers far;
  far.SetType(CBaseRun::kTypeTimeTrial);
  AddCategory(far.m_categoryStore, 4).SetCompetitorInterval(INT32_MAX);
  // The product is 65534 * 2147483647 s, about 1.4e20 microseconds, while a signed 64-bit value
  // ends near 9.2e18.
  m_competitor.SetStartPosition(0xFFFF);
  EXPECT_EQ(m_competitor.GetStartTime(&far), kNoTime);
}

}  // namespace
