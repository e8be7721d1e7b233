// The run's own rules beside the round trips of the forms table: defaults, the flag-derived
// named keys, the binary flag bit, copying, ranges, user fields and the XML form's dates.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../foundation/TextsTestSupport.h"
#include "foundation/Parameters.h"
#include "foundation/XMLDocument.h"
#include "foundation/ZBBuffer.h"
#include "model/AdditionalTexts.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTrack.h"
#include "model/ModifyRecords.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Writes the run's named form under the mask and copies it into a sorted map, so that a test can
// compare the exact set of keys and not only their values.
Keys Written(CBaseRun& run, uint64_t nMask) {
  CParameters params;
  run.SerializeFields(params, false, nMask);
  Keys keys;
  for (std::string k = params.GetFirstKey(); !k.empty(); k = params.GetNextKey()) keys[k] = params.GetString(k);
  return keys;
}

// Only the given keys exist in the parameter set, and the mask admits all fields. That lets a test
// tell an absent key from one holding "(NULL)".
void Read(CBaseRun& run, const Keys& keys) {
  CParameters params;
  for (const auto& [k, v] : keys) params.Set(k, v);
  run.SerializeFields(params, true, kAllFields);
}

TEST(RunTest, NewRunHasTheDocumentedDefaults) {
  CBaseRun run;
  EXPECT_EQ(run.GetTypeName(), "run");
  // 0x0010 is the bit that a binary read also sets, and 0x0020 marks a flag start.
  EXPECT_EQ(run.GetFlags(), 0x0030);
  EXPECT_EQ(run.GetId(), -1);
  EXPECT_EQ(run.GetEventId(), -1);
  EXPECT_EQ(run.GetName(), "New Run");
  // The largest int64_t means that no minimum is set; the XML form then leaves the attribute out.
  EXPECT_EQ(run.GetMinimumLapTime(), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(run.GetRangeCount(), 0);
  EXPECT_FALSE(run.IsRace());
  EXPECT_FALSE(run.IsStartMethodP());
  EXPECT_EQ(run.GetTrack(), nullptr);
  EXPECT_EQ(run.GetCompetitorContainer(), nullptr);
}

// Reading the named form: flags from the flag-derived keys, starting from given flags.
TEST(RunTest, NamedFormReadsFlagKeys) {
  // The bits behind the keys: 0x0020 is a flag start and 0x0040 a staggered one, with both clear
  // for "p"; 0x0008 is "lap" and 0x1000 "laptimefromgreen"; 0x0500 is the red-flag pair; 0x2000 is
  // copyfromgroup, stored inverted. For example, "x" turns 0x0070 into 0x0030 by clearing 0x0040
  // and keeping 0x0020. An absent start method still changes flags, whereas an absent or
  // unreadable countfirst does not.
  struct {
    const char* name;
    uint16_t nFlagsBefore;
    Keys keys;
    uint16_t nFlagsAfter;
  } cases[] = {
      {"unknown start method is a flag start", 0x0070, {{"startmethod", "x"}}, 0x0030},
      {"staggered", 0x0030, {{"startmethod", "s"}}, 0x0050},
      {"p clears both", 0x0070, {{"startmethod", "p"}}, 0x0010},
      {"absent start method is a flag start", 0x0050, {}, 0x0030},
      {"(NULL) start method is a flag start", 0x0050, {{"startmethod", "(NULL)"}}, 0x0030},
      {"countfirst 2 is lap", 0x1030, {{"countfirst", "2"}}, 0x0038},
      {"countfirst 3 is laptimefromgreen", 0x0038, {{"countfirst", "3"}}, 0x1030},
      {"countfirst 1 clears both", 0x1038, {{"countfirst", "1"}}, 0x0030},
      {"countfirst not a number leaves both", 0x1038, {{"countfirst", "x"}}, 0x1038},
      {"countfirst (NULL) leaves both", 0x1038, {{"countfirst", "(NULL)"}}, 0x1038},
      {"countlapsred", 0x0030, {{"countlapsred", "1"}, {"counttimered", "1"}}, 0x0530},
      {"countlapsred other numbers clear", 0x0530, {{"countlapsred", "2"}, {"counttimered", "0"}}, 0x0030},
      {"copyfromgroup 0 sets the flag", 0x0030, {{"copyfromgroup", "0"}}, 0x2030},
      {"copyfromgroup 1 clears it", 0x2030, {{"copyfromgroup", "1"}}, 0x0030},
      {"other flags are not named", 0x0237, {}, 0x0237},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CBaseRun run;
    // The flags are set before reading, so each case shows which bits the read clears and which it
    // leaves alone.
    run.SetFlags(c.nFlagsBefore);
    Read(run, c.keys);
    EXPECT_EQ(run.GetFlags(), c.nFlagsAfter);
  }
}

TEST(RunTest, NamedFormKeysAndMasks) {
  CBaseRun run;
  Read(run, {{"eventid", "7"}, {"parentid", "9"}});
  EXPECT_EQ(run.GetEventId(), 9);  // "parentid" is read last and wins

  run.SetEventId(-1);
  // Reading accepts both "eventid" and "parentid", but this mask bit writes only "parentid", with
  // -1 as an unsigned 32-bit number.
  EXPECT_EQ(Written(run, 0x8), (Keys{{"parentid", "4294967295"}}));
  // One mask bit can carry two keys. "countfirst" is 1 here because neither of its flags is set.
  EXPECT_EQ(Written(run, 0x400), (Keys{{"minimumlaptime", "9223372036854775807"}, {"countfirst", "1"}}));
  EXPECT_EQ(Written(run, 0x100), (Keys{{"startmethod", "f"}}));
  Read(run, {{"startmethod", "x"}});
  // The unknown "x" was turned into a flag start on reading, so the text itself is not kept and
  // "f" is written.
  EXPECT_EQ(Written(run, 0x100), (Keys{{"startmethod", "f"}}));
  // These mask bits yield no key for this run.
  EXPECT_TRUE(Written(run, 0x40 | 0x80 | 0x200 | 0x1000).empty());

  run.SetFlags(0x1038);  // both count-first flags: the written rule is laptimefromgreen
  EXPECT_EQ(Written(run, 0x400)["countfirst"], "3");
  run.SetFlags(0x2030);
  // The key is the reverse of its flag: with 0x2000 set, "copyfromgroup" is written as 0.
  EXPECT_EQ(Written(run, 0x8000 | 0x2000 | 0x4000),
            (Keys{{"copyfromgroup", "0"}, {"countlapsred", "0"}, {"counttimered", "0"}}));

  // Only "(NULL)" values: the members stay, and only the start method follows its rule.
  CBaseRun named;
  named.SetName("Keep");
  named.SetFlags(0x0050);
  Keys nulls;
  // Taking the keys from a full write covers whatever the run writes, without a second list of
  // names here.
  for (const auto& [k, v] : Written(named, kAllFields)) nulls[k] = "(NULL)";
  Read(named, nulls);
  EXPECT_EQ(named.GetName(), "Keep");
  // The staggered start 0x0050 becomes 0x0030, since a "(NULL)" start method is treated like an
  // absent one.
  EXPECT_EQ(named.GetFlags(), 0x0030);
}

TEST(RunTest, BinaryReadSetsTheAlwaysFlagAndIsAllOrNothing) {
  CBaseRun stored;
  stored.SetFlags(0x0001);
  CZBBuffer buffer;
  stored.Serialize(buffer, false);
  buffer.Rewind();
  CBaseRun read;
  // The id is read by the caller, as the reading Serialize expects the buffer to stand just after
  // it.
  read.SetId(buffer.GetInt());
  read.Serialize(buffer, true);
  EXPECT_FALSE(buffer.IsFailed());
  // 0x0001 was stored without 0x0010; the read adds that bit.
  EXPECT_EQ(read.GetFlags(), 0x0011);

  // Every cut of a record with parameters leaves the target as it was.
  CBaseRun full;
  full.SetName("Full");
  full.GetParameters().Set("k", std::string("v"));
  CZBBuffer whole;
  full.Serialize(whole, false);
  // The cut is counted from the start of the record, id included, while the buffer given to the
  // target begins after the id. The first round therefore reads an empty buffer and the last one
  // lacks a single byte.
  for (uint32_t nCut = 4; nCut < whole.GetLength(); ++nCut) {
    CZBBuffer cut;
    cut.WriteBytes(whole.GetData() + 4, nCut - 4);
    cut.Rewind();
    CBaseRun target;
    target.SetFlags(0x0001);
    target.Serialize(cut, true);
    ASSERT_TRUE(cut.IsFailed()) << nCut;
    ASSERT_EQ(target.GetName(), "New Run") << nCut;
    // A failed read must not even add 0x0010, which a successful one would turn into 0x0011.
    ASSERT_EQ(target.GetFlags(), 0x0001) << nCut;
  }
}

TEST(RunTest, CopySettingsKeepsIdParametersAndRanges) {
  CBaseRun current;
  current.SetId(0x40000001);
  current.SetFlags(0x0036);
  current.SetName("Current");
  current.SetAdditional(1, "b");
  current.GetParameters().Set("p", std::string("source"));
  current.AddNewRange();

  CBaseRun target;
  target.SetId(0x40000002);
  target.GetParameters().Set("p", std::string("target"));
  target.AddNewRange()->SetBounds(5, 6);
  target.SetAdditional(0, "old");
  target.CopySettings(current);
  // The source's 0x0036 arrives without 0x0006. Of these two bits, 0x0004 is the passings flag.
  EXPECT_EQ(target.GetFlags(), 0x0030);
  EXPECT_EQ(target.GetName(), "Current");
  // The source's only text sits at index 1, which makes its list two long.
  EXPECT_EQ(target.GetAdditionalCount(), 2);
  EXPECT_EQ(target.GetAdditional(1), "b");
  EXPECT_EQ(target.GetId(), 0x40000002);
  EXPECT_EQ(target.GetParameter("p"), "target");
  // The source's own range is not added, and the target's 5 to 6 stays.
  ASSERT_EQ(target.GetRangeCount(), 1);
  EXPECT_EQ(target.GetRangeAt(0)->GetFrom(), 5);
}

// Unlike CopySettings, assignment takes over the flags whole and replaces the parameters, so "b"
// disappears. Ranges are neither replaced nor merged: the target's one and the source's two make
// three, with the target's first.
TEST(RunTest, AssignmentAppendsCopiesOfTheRanges) {
  CBaseRun source;
  source.SetFlags(0x0036);
  source.AddNewRange()->SetBounds(1, 2);
  source.AddNewRange()->SetBounds(3, 4);
  source.GetParameters().Set("a", std::string("1"));
  CBaseRun target;
  target.AddNewRange()->SetBounds(9, 9);
  target.GetParameters().Set("b", std::string("2"));
  target = source;
  ASSERT_EQ(target.GetRangeCount(), 3);
  EXPECT_EQ(target.GetRangeAt(0)->GetFrom(), 9);
  EXPECT_EQ(target.GetRangeAt(2)->GetFrom(), 3);
  // Sharing the pointers would tie both runs to the same range objects, and removing a range from
  // one run would then affect the other.
  EXPECT_NE(target.GetRangeAt(1), source.GetRangeAt(0));  // copies, owned by each run
  EXPECT_EQ(target.GetFlags(), 0x0036);
  EXPECT_EQ(target.GetParameter("a"), "1");
  EXPECT_EQ(target.GetParameter("b"), "");

  // Assigning a run to itself must change nothing; appending its own ranges would turn three into
  // six.
  target = static_cast<const CBaseRun&>(target);
  EXPECT_EQ(target.GetRangeCount(), 3);
}

TEST(RunTest, RangesTravelWholeOrNotAtAll) {
  CBaseRun run;
  run.AddNewRange()->SetBounds(10, 20);
  CModifyRange* pOpen = run.AddNewRange();
  EXPECT_EQ(pOpen->GetFrom(), -1);
  EXPECT_EQ(pOpen->GetTo(), -1);
  EXPECT_EQ(pOpen->GetValue(), 0);
  pOpen->SetBounds(30, -1);  // open: up to the end of the file
  // Both bounds belong to the range: 20 is inside 10 to 20, and 21 falls in the gap before the
  // open range that starts at 30.
  EXPECT_TRUE(run.IsInRanges(20));
  EXPECT_FALSE(run.IsInRanges(21));
  EXPECT_TRUE(run.IsInRanges(1000000));

  CZBBuffer buffer;
  run.WriteRanges(buffer);
  // A four-byte count comes first, then 12 bytes for each range, 28 bytes here.
  EXPECT_EQ(buffer.GetLength(), 4u + 2 * 12);

  CBaseRun copy;
  copy.AddNewRange()->SetBounds(7, 7);
  buffer.Rewind();
  ASSERT_TRUE(copy.ReadRanges(buffer));
  // Reading replaces the list, in contrast to assignment: the range 7 to 7 is gone.
  ASSERT_EQ(copy.GetRangeCount(), 2);
  EXPECT_EQ(copy.GetRangeAt(1)->GetFrom(), 30);

  // A short list, and a count the bytes cannot hold, change nothing.
  for (uint32_t nCut : {3u, 4u + 12 + 5}) {
    // Three bytes do not even hold the count. 21 bytes hold the count, one full range and five
    // bytes of the second, so the whole first range must be dropped as well.
    CZBBuffer cut;
    cut.WriteBytes(buffer.GetData(), nCut);
    cut.Rewind();
    EXPECT_FALSE(copy.ReadRanges(cut));
    EXPECT_TRUE(cut.IsFailed());
    EXPECT_EQ(copy.GetRangeCount(), 2);
  }
  CZBBuffer huge;
  // The count claims over four billion ranges and no bytes follow it.
  huge.WriteUInt(0xFFFFFFFFu);
  huge.Rewind();
  EXPECT_FALSE(copy.ReadRanges(huge));
  EXPECT_EQ(copy.GetRangeCount(), 2);

  // This range is a local variable that the run does not own, so a RemoveRange that deleted
  // whatever it was handed would destroy memory it has no right to.
  CBaseRange stranger;
  copy.RemoveRange(&stranger);  // not the run's: left alone
  EXPECT_EQ(copy.GetRangeCount(), 2);
  copy.RemoveRange(copy.GetRangeAt(0));
  EXPECT_EQ(copy.GetRangeCount(), 1);
  EXPECT_EQ(copy.FindRangePosition(&stranger), -1);
}

TEST(RunTest, ParametersAndPassingsFlag) {
  CBaseRun run;
  run.GetParameters().Set("ClassifiedText", std::string("(NULL)"));
  run.GetParameters().Set("Other", std::string("x"));
  // A stored "(NULL)" reads as an empty text, so a caller cannot tell it from a missing parameter.
  EXPECT_EQ(run.GetParameter("ClassifiedText"), "");
  EXPECT_EQ(run.GetParameter("Missing"), "");
  EXPECT_EQ(run.GetParameter("Other"), "x");
  run.SetPassingsFlag(true);
  EXPECT_EQ(run.GetFlags(), 0x0034);
  run.SetPassingsFlag(false);
  EXPECT_EQ(run.GetFlags(), 0x0030);
  // These three types count as a race, while the type of a new run does not.
  for (uint8_t nType : {2, 3, 4}) {
    run.SetType(nType);
    EXPECT_TRUE(run.IsRace());
  }
  // Start method "p" has no bit of its own: it is what remains when both 0x0020 and 0x0040 are
  // clear.
  run.SetFlags(0x0010);
  EXPECT_TRUE(run.IsStartMethodP());
}

// A user field's index comes from outside; one far beyond any field list is refused instead
// of growing the list to its size. The same rule for tracks, events and runs.
TEST(RunTest, AdditionalTextsRefuseIndexesBeyondTheCap) {
  CBaseRun run;
  CBaseTrack track;
  CBaseEvent event;
  // The order matters, because the same three objects are used throughout. Index 3 grows the lists
  // to four texts, the last allowed index fills them to the cap, and the refusals after that must
  // leave the count there.
  struct {
    int nIndex;
    bool bTaken;
  } cases[] = {{3, true}, {-1, false}, {kMaxAdditionalTexts - 1, true}, {kMaxAdditionalTexts, false}, {0x7FFFFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nIndex);
    // Taken before the call, so that a refused index can be shown not to have grown the list.
    const int nBefore = run.GetAdditionalCount();
    EXPECT_EQ(run.SetAdditional(c.nIndex, "v"), c.bTaken);
    EXPECT_EQ(track.SetAdditional(c.nIndex, "v"), c.bTaken);
    EXPECT_EQ(event.SetAdditional(c.nIndex, "v"), c.bTaken);
    if (c.bTaken) {
      EXPECT_EQ(run.GetAdditional(c.nIndex), "v");
      EXPECT_EQ(track.GetAdditional(c.nIndex), "v");
    } else {
      EXPECT_EQ(run.GetAdditionalCount(), nBefore);
    }
  }
  EXPECT_EQ(run.GetAdditional(1), "");  // filled with empty texts on the way
  EXPECT_EQ(run.GetAdditionalCount(), kMaxAdditionalTexts);
}

// --- XML form --------------------------------------------------------------------------------

struct SXml {
  // A document with a single run element, already selected, because SerializeXml works on the
  // attributes of the current element. The default constructor gives an empty element to write to.
  // The other pastes its text into the tag as it stands, so quotes and special characters in it
  // must already be valid XML.
  CXMLDocument document;
  SXml() {
    document.LoadString("<runs><run/></runs>");
    document.FindElement("/runs/run");
  }
  explicit SXml(const std::string& strAttributes) {
    document.LoadString("<runs><run " + strAttributes + "/></runs>");
    document.FindElement("/runs/run");
  }
  std::string Get(const char* pszName) const { return document.GetAttribute(pszName); }
};

// The start is stored in UTC; the document shows the local date and time in force on that
// date, summer or winter, and reads back to the same second.
TEST(RunXmlTest, StartRoundTripsThroughLocalTimeInEachZone) {
  // The hour is written without a leading zero, as in "9:30:00". 1705281000 is 01:10 UTC on 15
  // January, which in New York is 20:10 on the 14th, so date and time must be converted together.
  struct {
    const char* zone;
    uint32_t nUtc;
    const char* date;
    const char* time;
  } cases[] = {
      {kZoneEurope, 1720017000u, "2024-07-03", "16:30:00"},    // CEST, UTC+2
      {kZoneEurope, 1705329000u, "2024-01-15", "15:30:00"},    // CET, UTC+1
      {kZoneNewYork, 1720017000u, "2024-07-03", "10:30:00"},   // EDT, UTC-4
      {kZoneNewYork, 1705329000u, "2024-01-15", "9:30:00"},    // EST, UTC-5
      {kZoneNewYork, 1705281000u, "2024-01-14", "20:10:00"},   // the local date is the day before
      {"UTC0", 0u, "1970-01-01", "0:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    // The zone has to stay in force for both the write and the read, since each converts between
    // UTC and local time.
    CScopedTimeZone zone(c.zone);
    CBaseRun run;
    run.SetDateTime(c.nUtc);
    SXml out;
    run.SerializeXml(out.document, false);
    EXPECT_EQ(out.Get("date"), c.date);
    EXPECT_EQ(out.Get("time"), c.time);

    CBaseRun back;
    EXPECT_TRUE(back.SerializeXml(out.document, true));
    EXPECT_EQ(back.GetDateTime(), c.nUtc);
  }
}

// The date is the first three numbers of "Y-M-D", whatever follows them; one that is not a
// calendar date leaves the start alone and is reported; the rest of the element is still read.
TEST(RunXmlTest, TheDateIsItsFirstThreeNumbersAndOneThatIsNoCalendarDayLeavesTheStart) {
  CScopedTimeZone zone(kZoneEurope);
  constexpr uint32_t kBefore = 1700000000u;
  constexpr uint32_t kJuly4At10 = 1720080000u;  // 2024-07-04 10:00 CEST
  // The time attribute supplies 10:00:00, so the "T09:00" behind a date has no effect. A leading
  // space is accepted, but one between the year and its hyphen is not. 30 February and month 13
  // have the right shape and still fail as calendar dates.
  const struct {
    const char* pszDate;
    uint32_t nStart;
  } cases[] = {
      {"2024-07-04", kJuly4At10},       {"2024-07-04T09:00", kJuly4At10}, {"2024-7-4", kJuly4At10},
      {" 2024-07-04 (Thursday)", kJuly4At10},
      {"", kBefore},                    {"x", kBefore},                   {"2024-02-30", kBefore},
      {"2024-13-01", kBefore},          {"2024-1", kBefore},              {"12:00:00", kBefore},
      {"04.07.2024", kBefore},          {"2024-07-04-", kJuly4At10},      {"2024 -07-04", kBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszDate);
    SXml in(std::string("name=\"Heat\" date=\"") + c.pszDate + "\" time=\"10:00:00\" type=\"race\"");
    CBaseRun run;
    run.SetDateTime(kBefore);
    // The return value tells whether a date was taken. Comparing with kBefore works because no
    // valid case here leads to that start.
    EXPECT_EQ(run.SerializeXml(in.document, true), c.nStart != kBefore);
    EXPECT_EQ(run.GetDateTime(), c.nStart);
    EXPECT_EQ(run.GetName(), "Heat");
    EXPECT_EQ(run.GetType(), CBaseRun::kTypeRace);
  }
  SXml noDate("name=\"Heat\"");
  CBaseRun run;
  run.SetDateTime(5);
  // A missing date is reported in the same way as an unusable one, and the start stays at 5.
  EXPECT_FALSE(run.SerializeXml(noDate.document, true));
  EXPECT_EQ(run.GetDateTime(), 5u);
}

// "laptimefromgreen" is written whenever its flag is set, so the rule survives a round trip;
// reading "lap" clears it. Old files read as before.
TEST(RunXmlTest, CountFirstKeepsItsRule) {
  struct {
    uint16_t nFlags;
    const char* written;
  } writes[] = {{0x0030, "none"}, {0x0038, "lap"}, {0x1030, "laptimefromgreen"}, {0x1038, "laptimefromgreen"}};
  for (const auto& c : writes) {
    CBaseRun run;
    run.SetFlags(c.nFlags);
    SXml out;
    run.SerializeXml(out.document, false);
    EXPECT_EQ(out.Get("countfirst"), c.written) << c.nFlags;
    CBaseRun back;
    back.SerializeXml(out.document, true);
    // Only the 0x1000 bit is compared, because the flags need not return unchanged: 0x1030 is
    // written as "laptimefromgreen", and reading that sets 0x0008 as well, giving 0x1038.
    EXPECT_EQ((back.GetFlags() & 0x1000) != 0, (c.nFlags & 0x1000) != 0) << c.nFlags;
  }
  // The rules differ from those of the named form. There a 3 clears 0x0008, here
  // "laptimefromgreen" sets both bits; there an unreadable value leaves the flags alone, here an
  // unknown word such as "other" clears them. Only an empty text keeps what was set.
  struct {
    const char* text;
    uint16_t nBefore, nAfter;
  } reads[] = {{"lap", 0x1030, 0x0038}, {"laptimefromgreen", 0x0030, 0x1038}, {"none", 0x1038, 0x0030},
               {"", 0x1038, 0x1038}, {"other", 0x0038, 0x0030}};
  for (const auto& c : reads) {
    // A valid date is supplied so that the element differs from a complete one only in the rule
    // under test.
    SXml in(std::string("date=\"2024-01-01\" countfirst=\"") + c.text + "\"");
    CBaseRun run;
    run.SetFlags(c.nBefore);
    run.SerializeXml(in.document, true);
    EXPECT_EQ(run.GetFlags(), c.nAfter) << c.text;
  }
}

TEST(RunXmlTest, TypesStartMethodsAndQualifications) {
  CScopedTimeZone zone("UTC0");
  // Position and lap counts are written as whole numbers, so 3.9 becomes "3" and reads back as
  // 3.0. Average and best lap times keep their fraction. Type 4 holds microseconds and is shown as
  // a clock time: 61500000 is 0:01:01.500. With type 0 the value is written empty, and 3.5 is lost
  // in the round trip.
  struct {
    uint8_t nType;
    double dValue;
    const char* type;
    const char* value;
    double dReadBack;
  } cases[] = {
      {0, 3.5, "none", "", 0.0},  // read back: nothing to read, the target's default stays
      {1, 3.9, "max-position", "3", 3.0},
      {2, 1.25, "max-best-laptime", "1.25", 1.25},
      {3, 2.5, "max-avg-best-laptime", "2.5", 2.5},
      {4, 61500000.0, "min-laptime", "0:01:01.500", 61500000.0},
      {5, 2.0, "min-leader-laps-up", "2", 2.0},
      {6, 1.0, "min-leader-laps-down", "1", 1.0},
      {7, 12.0, "min-laps", "12", 12.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CBaseRun run;
    run.SetQualification(c.nType, c.dValue);
    SXml out;
    run.SerializeXml(out.document, false);
    EXPECT_EQ(out.Get("qualificationtype"), c.type);
    EXPECT_EQ(out.Get("qualificationvalue"), c.value);
    CBaseRun back;
    back.SerializeXml(out.document, true);
    EXPECT_EQ(back.GetQualificationType(), c.nType);
    EXPECT_EQ(back.GetQualificationValue(), c.dReadBack);
  }

  SXml unknown("date=\"2024-01-01\" qualificationtype=\"best-of\" qualificationvalue=\"4\"");
  CBaseRun run;
  run.SetQualification(2, 7.0);
  run.SetType(CBaseRun::kTypeTimeTrial);
  run.SetFlags(0x0050);
  run.SerializeXml(unknown.document, true);
  // An unknown word sets the type to 0, and its value "4" is not read, so the earlier 7.0 remains.
  EXPECT_EQ(run.GetQualificationType(), 0);
  EXPECT_EQ(run.GetQualificationValue(), 7.0);
  EXPECT_EQ(run.GetType(), CBaseRun::kTypeTimeTrial);  // no "type": unchanged
  EXPECT_EQ(run.GetFlags(), 0x0030);                     // no "startmethod": a flag start

  // The leader's lap counts read as whole numbers.
  SXml laps("date=\"2024-01-01\" qualificationtype=\"min-leader-laps-up\" qualificationvalue=\"2.7\"");
  run.SerializeXml(laps.document, true);
  EXPECT_EQ(run.GetQualificationType(), CBaseRun::kQualifyMinLeaderLapsUp);
  // The fraction is cut off, not rounded: 2.7 gives 2.
  EXPECT_EQ(run.GetQualificationValue(), 2.0);

  for (const char* pszType : {"practice", "qualify", "race", "timetrial", "handicap"}) {
    SXml in(std::string("date=\"2024-01-01\" type=\"") + pszType + "\" startmethod=\"staggered\" minimumlaptime=\"20.5\"");
    CBaseRun typed;
    typed.SerializeXml(in.document, true);
    SXml out;
    typed.SerializeXml(out.document, false);
    EXPECT_EQ(out.Get("type"), pszType);
    EXPECT_EQ(out.Get("startmethod"), "staggered");
    // The attribute may be given as plain seconds. 20.5 is stored as 20500000 microseconds and
    // written back in clock form.
    EXPECT_EQ(typed.GetMinimumLapTime(), 20500000);
    EXPECT_EQ(out.Get("minimumlaptime"), "0:00:20.500");
  }
  CBaseRun unset;
  SXml out;
  unset.SerializeXml(out.document, false);
  // Without this omission a new run would put its largest int64_t into the document as though it
  // were a real lap time.
  EXPECT_FALSE(out.document.HasAttribute("minimumlaptime"));
  EXPECT_EQ(out.Get("startmethod"), "flag");
}

}  // namespace
