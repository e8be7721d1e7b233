// Competitors, categories and primes, merges with their rows and cells, championships and
// transponder translations through each of their forms: one table of (entity, form).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EntityFormsSupport.h"
#include "model/BaseCategory.h"
#include "model/BaseChampionship.h"
#include "model/BaseCompetitor.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeCell.h"
#include "model/BaseMergeRow.h"
#include "model/BaseTxTranslation.h"

namespace entityforms {

namespace {

// Taking int64_t lets one helper print the integer members whatever their width or sign, so that
// they can be compared as text.
std::string N(int64_t n) { return std::to_string(n); }

// The additional fields without trailing empty ones: the XML reader always leaves eight.
std::string Additional(const CBaseCompetitor& c) {
  // Only empty texts at the end are dropped. An empty one in the middle stays, as it holds the
  // place of those after it.
  std::vector<std::string> v;
  for (int i = 0; i < c.GetAdditionalCount(); ++i) v.push_back(c.GetAdditional(i));
  while (!v.empty() && v.back().empty()) v.pop_back();
  // The count in front is taken after the trimming. For the competitor below, with texts at 0 and
  // 2, it is 3, whether the reader left three fields or eight.
  return N(static_cast<int64_t>(v.size())) + ":" + Join(v);
}

// Numbers of the transponder words after the first, and the driver bits that are set.
std::string LaterNumbers(const CBaseCompetitor& c) {
  // The walk starts at 1 because the first word is a member of its own, carried by more forms than
  // the later ones. The populated competitor gives "100663312|77|": 0x6000010 and 77, both without
  // their driver bits.
  std::string s;
  for (int i = 1; i < c.GetTransponderCount(); ++i) s += N(c.GetTransponder(i)) + "|";
  return s;
}
// Words without a driver are left out, but the index is printed with the others, so a driver that
// moved to another word shows. The populated competitor gives "1@2|2@1|": word 1 has driver 2 and
// word 2 has driver 1.
std::string DriverBits(const CBaseCompetitor& c) {
  std::string s;
  for (int i = 0; i < c.GetTransponderCount(); ++i) {
    uint8_t nDriver = 0;
    c.GetTransponder(i, &nDriver);
    if (nDriver) s += N(i) + "@" + N(nDriver) + "|";
  }
  return s;
}

std::string Cell(const CBaseMergeCell& c) {
  return N(c.GetId()) + "," + N(c.GetCompetitorId()) + "," + N(c.GetPosition()) + "," + N(c.GetTime1()) + "," +
         N(c.GetCount1()) + "," + Bits(c.GetValue1()) + "," + N(c.GetTime2()) + "," + N(c.GetCount2()) + "," +
         Bits(c.GetValue2()) + "," + N(c.GetLaps()) + "," + N(c.GetLapsTime()) + "," + Bits(c.GetPoints()) + "," +
         Bits(c.GetValue3()) + "," + c.GetStatusText() + "," + N(c.GetRawTime());
}

// The seed shifts the ids, the position, the first time and the first count, so cells in one row
// differ and a swapped or repeated cell shows. Seed 2 gives competitor 12, position 3 and a first
// count of 5. The remaining fields are the same for any seed.
void PopulateCell(CBaseMergeCell& c, int nSeed) {
  c.SetId(0x40000000 + nSeed);
  c.SetCompetitorId(10 + nSeed);
  c.SetPosition(static_cast<uint16_t>(nSeed + 1));
  c.SetTime1(61000000 + nSeed);
  c.SetCount1(static_cast<uint16_t>(3 + nSeed));
  c.SetValue1(41.25);
  c.SetTime2(62000000);
  c.SetCount2(7);
  c.SetValue2(-2.5);
  c.SetLaps(20);
  c.SetLapsTime(1800000000);
  c.SetPoints(15.5);
  c.SetValue3(0.125);
  c.SetStatusText("lgLabel_DNF");
  c.SetRawTime(1800000123);
}

}  // namespace

// Populate fills a source object, and Members lists what to compare: a label, the mask of forms
// that carry the member, and a function that turns it into text. A new field needs both, a value
// that differs from its default and an entry with the right mask.
template <>
struct Traits<CBaseCompetitor> {
  static void Populate(CBaseCompetitor& c) {
    // The value 0x05 sets the hidden bit and one other bit. Members compares them apart, as 1 and
    // 4, because the XML form carries the first and not the second.
    c.SetId(42);
    c.SetCategory(0x10000003);
    c.SetFlags(0x05);
    c.SetNumber("117");
    c.SetFirstName("Anna");
    c.SetLastName("van der Berg");
    c.SetName("Anna van der Berg");
    c.SetRegistration("NED-1990-0042");
    c.SetDriverRegistration("UCI 100 200");
    c.SetStartPosition(9);
    c.SetStatus(4);
    c.SetPoints(12.5);
    c.SetComment("crashed \"twice\" <lap 3>");
    c.SetGridComment("row 2");
    c.SetTransponderAt(0, 1234);
    c.SetTransponderAt(1, 0x6000010u | (2u << 29));  // a letter code, driver 2
    c.SetTransponderAt(2, 77 | (1u << 29));
    c.SetDriver(0, "Anna");
    c.SetDriver(1, "Bob Smith");
    // Index 1 is skipped on purpose of the comparison: the gap has to come back as an empty text
    // between the two filled ones.
    c.SetAdditional(0, "Club A");
    c.SetAdditional(2, "Sponsor & Co");
    // Only index 1 is set here, and Members compares the count together with that entry, so losing
    // the unset entry before it would show.
    c.SetBonusTime(1, -3000000);
    c.SetBonusPoints(0, 2.5);
    // This one has mask 0 in Members: it is set on the source although no form carries it. The
    // correction values after it do have forms of their own.
    c.SetHasCorrections(1);
    c.SetCorrectionTotalTime(-1500000);
    c.SetCorrectionManualBonusPenalty(10000000);
    c.SetCorrectionBestLapTime(250000);
    c.SetCorrectionLaps(-2);
    c.SetCorrectionPoints(-0.5);
    c.SetCorrectionPosition(-3);
    c.SetMinimumLapTime(30000000);
  }
  static std::vector<Member<CBaseCompetitor>> Members() {
    using C = CBaseCompetitor;
    // A member with kBNT alone is one the XML form leaves out, such as the id, the status and the
    // comments. Giving it kAll would claim that XML carries it too.
    constexpr int kAll = kBNT | kXml;
    // The first transponder word is compared whole, driver bits included, in all forms; it is 1234
    // and has none. The later words are split into numbers and driver bits, because XML keeps the
    // numbers but not the drivers. The test on the count keeps an object without transponders from
    // indexing an empty list.
    return {{"id", kBNT, [](const C& c) { return N(c.GetId()); }},
            {"category", kAll, [](const C& c) { return N(c.GetCategory()); }},
            {"hidden flag", kBinary | kXml, [](const C& c) { return N(c.GetFlags() & 0x01); }},
            {"other flags", kBinary, [](const C& c) { return N(c.GetFlags() & ~0x01); }},
            {"number", kAll, [](const C& c) { return c.GetNumber(); }},
            {"firstname", kAll, [](const C& c) { return c.GetFirstName(); }},
            {"lastname", kAll, [](const C& c) { return c.GetLastName(); }},
            // Derived from first and last name by the binary reader.
            {"name", kBinary, [](const C& c) { return c.GetName(); }},
            {"registration", kAll, [](const C& c) { return c.GetRegistration(); }},
            {"driverregistration", kAll, [](const C& c) { return c.GetDriverRegistration(); }},
            {"startposition", kAll, [](const C& c) { return N(c.GetStartPosition()); }},
            {"status", kBNT, [](const C& c) { return N(c.GetStatus()); }},
            {"points", kAll, [](const C& c) { return Bits(c.GetPoints()); }},
            {"comment", kBNT, [](const C& c) { return c.GetComment(); }},
            {"gridcomment", kBNT, [](const C& c) { return c.GetGridComment(); }},
            {"first transponder word", kAll, [](const C& c) { return N(c.GetTransponderCount() ? c.GetTransponderWords()[0] : 0); }},
            {"later transponder numbers", kBinary | kXml, LaterNumbers},
            {"driver bits", kBinary, DriverBits},
            {"drivers", kBinary | kXml, [](const C& c) { return N(c.GetDriverCount()) + ":" + Join(c.GetDrivers()); }},
            // The named form fills only fields that exist; a fresh target has none.
            {"additional", kBinary | kXml, Additional},
            {"bonus times", kBinary, [](const C& c) { return N(c.GetBonusTimeCount()) + ":" + N(c.GetBonusTime(1)); }},
            {"bonus points", kBinary, [](const C& c) { return N(c.GetBonusPointsCount()) + ":" + Bits(c.GetBonusPoints(0)); }},
            {"hascorrections", 0, [](const C& c) { return N(c.GetHasCorrections()); }},
            {"correctiontotaltime", kBNT, [](const C& c) { return N(c.GetCorrectionTotalTime()); }},
            {"correctionmanualbonuspenalty", kBNT, [](const C& c) { return N(c.GetCorrectionManualBonusPenalty()); }},
            {"correctionbestlaptime", kBNT, [](const C& c) { return N(c.GetCorrectionBestLapTime()); }},
            {"correctionlaps", kBNT, [](const C& c) { return N(c.GetCorrectionLaps()); }},
            {"correctionpoints", kBNT, [](const C& c) { return Bits(c.GetCorrectionPoints()); }},
            {"correctionposition", kBNT, [](const C& c) { return N(c.GetCorrectionPosition()); }},
            {"minimumlaptime", kBNT, [](const C& c) { return N(c.GetMinimumLapTime()); }}};
  }
};

template <>
struct Traits<CBaseCategory> {
  static void Populate(CBaseCategory& c) {
    c.SetId(0x10000002);
    c.SetParentId(0x10000001);
    c.SetName("Under 23 <men>");
    c.SetDescription("Born \"2002\" & later");
    c.SetImage(7);
    // Flags are in the binary form only, as are the primes; ids are missing from the XML form
    // alone.
    c.SetFlags(0x81);
    // Race times in whole seconds: the XML form has no decimals.
    c.SetFinishMethod(CBaseCategory::kFinishTimeOrLaps, 1);
    c.SetRaceDistance(40, 1);
    c.SetRaceTime(3600000000, 1);
    // Type 1 is left out because it is set outside the loop, before and after it.
    const uint8_t types[] = {0, 2, 3, 4};
    // Each type gets its own values, so a form that mixes up two rules is caught. With i = 2, type
    // 3 gets method 3, distance 12 and time 1320000000.
    for (uint8_t i = 0; i < 4; ++i) {
      const uint8_t nType = types[i];
      const uint8_t nMethod = static_cast<uint8_t>(1 + i);
      const uint16_t nDistance = static_cast<uint16_t>(10 + i);
      const int64_t nTime = (20 + i) * 60000000ll;
      // Each setter also sets the current rule; the rule above is set again after the loop.
      c.SetFinishMethod(nMethod, nType);
      c.SetRaceDistance(nDistance, nType);
      c.SetRaceTime(nTime, nType);
    }
    // These three calls must stay after the loop. Without them the current rule would be the one
    // set last, for type 4: method 4, distance 13 and time 1380000000.
    c.SetFinishMethod(CBaseCategory::kFinishIndividualOnTime, 1);
    c.SetRaceDistance(40, 1);
    c.SetRaceTime(3600000000, 1);
    // The offset is negative, so its sign has to survive the text forms as well as the binary one.
    c.SetStartTimeOffset(-30);
    c.SetCompetitorInterval(45);
    c.SetFirstCompetitorNumber(101);
    // One prime has values and the other a name of its own, and their ids leave a gap, so the list
    // must carry the ids and cannot number the primes again.
    c.AddPrime(3)->SetValues(-5, 2, 3, 4);
    c.AddPrime(8)->SetName("Sprint 2");
  }
  // Joining the three parts makes a rule match as a whole; the last pass of the loop above reads
  // "4/13/1380000000".
  static std::string Rule(uint8_t m, uint16_t d, int64_t t) { return N(m) + "/" + N(d) + "/" + N(t); }
  static std::vector<Member<CBaseCategory>> Members() {
    using C = CBaseCategory;
    constexpr int kAll = kBNT | kXml;
    return {{"id", kBNT, [](const C& c) { return N(c.GetId()); }},
            {"parentid", kBNT, [](const C& c) { return N(c.GetParentId()); }},
            {"name", kAll, [](const C& c) { return c.GetName(); }},
            {"description", kAll, [](const C& c) { return c.GetDescription(); }},
            {"image", kAll, [](const C& c) { return N(c.GetImage()); }},
            {"flags", kBinary, [](const C& c) { return N(c.GetFlags()); }},
            {"current rule", kAll, [](const C& c) { return Rule(c.GetFinishMethod(), c.GetRaceDistance(), c.GetRaceTime()); }},
            {"practice rule", kAll,
             [](const C& c) { return Rule(c.GetPracticeFinishMethod(), c.GetPracticeRaceDistance(), c.GetPracticeRaceTime()); }},
            {"race rule", kAll, [](const C& c) { return Rule(c.GetRaceFinishMethod(), c.GetRaceRaceDistance(), c.GetRaceRaceTime()); }},
            {"time-trial rule", kAll,
             [](const C& c) { return Rule(c.GetTimeTrialFinishMethod(), c.GetTimeTrialRaceDistance(), c.GetTimeTrialRaceTime()); }},
            {"handicap rule", kAll,
             [](const C& c) { return Rule(c.GetHandicapFinishMethod(), c.GetHandicapRaceDistance(), c.GetHandicapRaceTime()); }},
            {"starttimeoffset", kAll, [](const C& c) { return N(c.GetStartTimeOffset()); }},
            {"competitorinterval", kAll, [](const C& c) { return N(c.GetCompetitorInterval()); }},
            {"firstcompetitornumber", kAll, [](const C& c) { return N(c.GetFirstCompetitorNumber()); }},
            {"primes", kBinary, [](const C& c) {
               // The primes are written in the order of the walk, with id, name and four values
               // each, so a lost prime and a changed value both alter the text. The part for prime
               // 3 ends in "-5,2,3,4|".
               std::string s;
               for (const auto& e : c.GetPrimes()) {
                 const CBasePrime& p = *e.second;
                 s += N(p.GetId()) + ":" + p.GetName() + ":" + N(p.GetFirstValue()) + "," + N(p.GetSecondValue()) + "," +
                      N(p.GetThirdValue()) + "," + N(p.GetFourthValue()) + "|";
               }
               return s;
             }}};
  }
};

template <>
struct Traits<CBasePrime> {
  static void Populate(CBasePrime& p) {
    p.SetId(12);
    p.SetName("Lap 10");
    // A negative first value, a zero and a third value with all 32 bits set cover the ends of what
    // these fields have to carry.
    p.SetValues(-7000000, 0, 0xFFFFFFFFu, 9);
  }
  static std::vector<Member<CBasePrime>> Members() {
    return {{"id", kBinary, [](const CBasePrime& p) { return N(p.GetId()); }},
            {"name", kBinary, [](const CBasePrime& p) { return p.GetName(); }},
            {"values", kBinary, [](const CBasePrime& p) {
               return N(p.GetFirstValue()) + "," + N(p.GetSecondValue()) + "," + N(p.GetThirdValue()) + "," +
                      N(p.GetFourthValue());
             }}};
  }
};

template <>
struct Traits<CBaseMerge> {
  static void Populate(CBaseMerge& m) {
    m.SetId(0x20000004);
    m.SetFlags(0x05);
    // The top bit is set, so the event id becomes the negative number -2147483646. The cast is
    // explicit because the literal does not fit a signed 32-bit integer.
    m.SetEventId(static_cast<int32_t>(0x80000002u));
    m.SetName("Omnium");
    m.SetType(CBaseMerge::kTypePoints);
    // One parameter is a text and the next is a block of bytes, so both kinds of value pass
    // through the parameter list.
    m.GetParameters().Set("XML", std::string("<merge/>"));
    m.GetParameters().Set("logo", std::vector<uint8_t>{9, 8});
    m.SetSources({0x40000001, 0x20000002});
  }
  static std::vector<Member<CBaseMerge>> Members() {
    using M = CBaseMerge;
    return {{"id", kBinary, [](const M& m) { return N(m.GetId()); }},
            {"flags", kBinary, [](const M& m) { return N(m.GetFlags()); }},
            {"eventid", kBinary, [](const M& m) { return N(m.GetEventId()); }},
            {"name", kBinary, [](const M& m) { return m.GetName(); }},
            {"type", kBinary, [](const M& m) { return N(m.GetType()); }},
            {"parameters", kBinary, [](const M& m) {
               // The text is compared in full and the block by its size, which gives "<merge/>:2".
               std::vector<uint8_t> blob;
               m.GetParameters().Get("logo", blob);
               return m.GetParameters().GetString("XML") + ":" + N(static_cast<int64_t>(blob.size()));
             }},
            {"sources", kBinary, [](const M& m) {
               // The order of the sources counts: the expected text is "1073741825|536870914|",
               // and the same two ids the other way round would not match.
               std::string s;
               for (int32_t n : m.GetSources()) s += N(n) + "|";
               return s;
             }}};
  }
};

template <>
struct Traits<CBaseMergeCell> {
  static void Populate(CBaseMergeCell& c) { PopulateCell(c, 1); }
  static std::vector<Member<CBaseMergeCell>> Members() {
    // All fields form one member because the cell has just the binary form; no field needs a mask
    // of its own.
    return {{"every field", kBinary, [](const CBaseMergeCell& c) { return Cell(c); }}};
  }
};

template <>
struct Traits<CBaseMergeRow> {
  static void Populate(CBaseMergeRow& r) {
    r.SetRowId(31);
    r.SetPosition(2);
    r.SetFilterMark(0);
    // The second gap is 3 shifted up by 48 bits, 844424930131968, which comes back whole only if
    // more than 32 bits are written and read.
    r.SetGaps(1500000, (3ll << 48));
    r.SetCategoryText("Elite");
    // The total cell is part of the row and is filled in place with seed 0. The cells added below
    // use seeds 1 and 2, so none of the three can stand in for another.
    PopulateCell(r.GetTotalCell(), 0);
    for (int i = 1; i <= 2; ++i) {
      // The cell is handed over by moving the pointer, so the row owns it from then on and pCell
      // must not be used after the call.
      auto pCell = std::make_unique<CBaseMergeCell>();
      PopulateCell(*pCell, i);
      r.AddCell(std::move(pCell));
    }
    r.SetRegistration("R1");
    r.SetDriverRegistration("D1");
    r.SetNumber("8");
    r.SetFirstName("Bo");
    r.SetLastName("Ek");
    r.SetStatus(2);
    r.SetPoints(33.0);
    r.SetComment("c");
    r.SetCategory(5);
    // Driver 3 sits in the bits above the number, so this word should read as number 4321 with
    // driver bits "0@3|".
    r.SetTransponderAt(0, 4321 | (3u << 29));
    r.SetDriver(0, "Bo");
    // Setting index 1 leaves index 0 empty, and the count is compared along with the texts.
    r.SetAdditional(1, "x");
    // Not part of the row's form.
    r.CBaseCompetitor::SetId(99);
    // These fields, like the competitor id above, get values although the form omits them. Their
    // entry in Members has mask 0, which would no longer hold if the row's form began to carry one
    // of them.
    r.SetStartPosition(4);
    r.SetGridComment("g");
    r.SetBonusTime(0, 5);
    r.SetMinimumLapTime(7);
  }
  static std::vector<Member<CBaseMergeRow>> Members() {
    using R = CBaseMergeRow;
    return {{"row id", kBinary, [](const R& r) { return N(r.GetRowId()); }},
            {"position", kBinary, [](const R& r) { return N(r.GetPosition()); }},
            {"filter mark", kBinary, [](const R& r) { return N(r.GetFilterMark()); }},
            {"gaps", kBinary, [](const R& r) { return N(r.GetGapToFirst()) + "," + N(r.GetGapToPrevious()); }},
            {"total cell", kBinary, [](const R& r) { return Cell(r.GetTotalCell()); }},
            {"cells", kBinary, [](const R& r) {
               // Cells are compared in their order in the row, each through the same text as the
               // total cell.
               std::string s;
               for (const CBaseMergeCell* p : r.GetCells()) s += Cell(*p) + "|";
               return s;
             }},
            {"identity texts", kBinary, [](const R& r) {
               return r.GetRegistration() + "," + r.GetDriverRegistration() + "," + r.GetNumber() + "," + r.GetFirstName() + "," +
                      r.GetLastName() + "," + r.GetComment();
             }},
            {"status, points, category", kBinary,
             [](const R& r) { return N(r.GetStatus()) + "," + Bits(r.GetPoints()) + "," + N(r.GetCategory()); }},
            {"transponder words", kBinary, [](const R& r) { return N(r.GetTransponderCount()) + ":" + N(r.GetTransponder(0)) + ":" + DriverBits(r); }},
            {"drivers", kBinary, [](const R& r) { return Join(r.GetDrivers()); }},
            {"additional", kBinary, [](const R& r) { return N(r.GetAdditionalCount()) + ":" + Join(r.GetAdditionalTexts()); }},
            // The reader keeps the name it had; category text and the other competitor fields
            // are not in the form.
            {"name", 0, [](const R& r) { return r.GetName(); }},
            {"category text", 0, [](const R& r) { return r.GetCategoryText(); }},
            {"competitor fields", 0, [](const R& r) {
               // The qualified call reads the competitor's id, 99, which is separate from the row
               // id of 31 that the form does carry.
               return N(r.CBaseCompetitor::GetId()) + "," + N(r.GetStartPosition()) + "," + r.GetGridComment() + "," +
                      N(r.GetBonusTimeCount()) + "," + N(r.GetMinimumLapTime());
             }}};
  }
};

template <>
struct Traits<CBaseChampionship> {
  static void Populate(CBaseChampionship& c) {
    c.SetId(7);
    // The second text is the one GetName returns, so Members reads the three in the order they are
    // set and expects "one|two|three".
    c.SetTexts("one", "two", "three");
  }
  static std::vector<Member<CBaseChampionship>> Members() {
    using C = CBaseChampionship;
    return {{"id", kBinary, [](const C& c) { return N(c.GetId()); }},
            {"texts", kBinary, [](const C& c) { return c.GetFirstText() + "|" + c.GetName() + "|" + c.GetThirdText(); }}};
  }
};

template <>
struct Traits<CBaseTxTranslation> {
  static void Populate(CBaseTxTranslation& t) {
    t.SetId(1234);
    t.SetShortNr("12");
  }
  static std::vector<Member<CBaseTxTranslation>> Members() {
    using T = CBaseTxTranslation;
    return {{"id", kBinary, [](const T& t) { return N(t.GetId()); }},
            {"short number", kBinary, [](const T& t) { return t.GetShortNr(); }}};
  }
};

}  // namespace entityforms

namespace {

using namespace entityforms;

// The fixture holds no state; it exists to give the test its parameter, a pair of entity and form.
class CompetitorFormsTest : public testing::TestWithParam<FormCase> {};

// The function in the parameter is already bound to its entity type, so this one body serves all
// the types and only the form is passed at run time. A new entity needs its Traits and a line in
// the list below.
TEST_P(CompetitorFormsTest, RoundTripCarriesExactlyTheFormsMembers) { GetParam().run(GetParam().form); }

// Competitors and categories have every form; the others only the binary one.
INSTANTIATE_TEST_SUITE_P(
    Entities, CompetitorFormsTest,
    testing::Values(FormCase{"Competitor", kBinary, RoundTrip<CBaseCompetitor>},
                    FormCase{"Competitor", kNamed, RoundTrip<CBaseCompetitor>},
                    FormCase{"Competitor", kText, RoundTrip<CBaseCompetitor>},
                    FormCase{"Competitor", kXml, RoundTrip<CBaseCompetitor>},
                    FormCase{"Category", kBinary, RoundTrip<CBaseCategory>},
                    FormCase{"Category", kNamed, RoundTrip<CBaseCategory>},
                    FormCase{"Category", kText, RoundTrip<CBaseCategory>},
                    FormCase{"Category", kXml, RoundTrip<CBaseCategory>},
                    FormCase{"Prime", kBinary, RoundTrip<CBasePrime>}, FormCase{"Merge", kBinary, RoundTrip<CBaseMerge>},
                    FormCase{"MergeRow", kBinary, RoundTrip<CBaseMergeRow>},
                    FormCase{"MergeCell", kBinary, RoundTrip<CBaseMergeCell>},
                    FormCase{"Championship", kBinary, RoundTrip<CBaseChampionship>},
                    FormCase{"TxTranslation", kBinary, RoundTrip<CBaseTxTranslation>}),
    CaseName);

// The empty record is exactly as long as the size the list reader bounds counts with.
TEST(CompetitorForms, EmptyRecordsHaveTheirMinimumSize) {
  // Each call writes into a fresh buffer, so the length is that of one record. Taking the common
  // base by reference lets one helper measure all the types through their own Serialize.
  auto size = [](CZBObject& o) {
    CZBBuffer b;
    o.Serialize(b, false);
    return b.GetLength();
  };
  CBaseCompetitor competitor;
  CBaseCategory category;
  CBasePrime prime;
  // The name is cleared so that its text adds no bytes, since the minimum is that of a prime with
  // an empty name.
  prime.SetName("");
  CBaseMerge merge;
  CBaseMergeRow row;
  CBaseMergeCell cell;
  CBaseChampionship championship;
  CBaseTxTranslation translation;
  // The match has to be exact in both directions. A constant above the real size would make the
  // bound too low for a list of empty records, and one below it would let through counts that the
  // data cannot hold.
  EXPECT_EQ(size(competitor), CBaseCompetitor::kMinBinarySize);
  EXPECT_EQ(size(category), CBaseCategory::kMinBinarySize);
  EXPECT_EQ(size(prime), CBasePrime::kMinBinarySize);
  EXPECT_EQ(size(merge), CBaseMerge::kMinBinarySize);
  EXPECT_EQ(size(row), CBaseMergeRow::kMinBinarySize);
  EXPECT_EQ(size(cell), CBaseMergeCell::kMinBinarySize);
  EXPECT_EQ(size(championship), CBaseChampionship::kMinBinarySize);
  EXPECT_EQ(size(translation), CBaseTxTranslation::kMinBinarySize);
}

}  // namespace
