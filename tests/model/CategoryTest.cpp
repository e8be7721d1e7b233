/*
 * Exercises the category model: its defaults, run-type setters, binary, XML and text forms,
 * copying, and lookup in a container. Each test builds its own objects, so no state passes between
 * tests and their order does not matter. For the binary tests, WriteRecord puts together a record
 * in a buffer, the category under test reads it through Serialize with true, and Primes turns the
 * resulting prime list into a string that one comparison can check. The rules on what survives a
 * read, a copy or an assignment differ between these paths, and the expected values pin those
 * differences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompetitorTestSupport.h"
#include "foundation/XMLDocument.h"
#include "foundation/ZBBuffer.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/ModifyCompetitor.h"

namespace {

using namespace competitortest;

// Largest int64_t, the value a new category holds in its five race times.
constexpr int64_t kNoTime = 0x7FFFFFFFFFFFFFFFll;

// Each entry ends in a bar, so no primes gives "" and primes 7 and 9 give "7:name|9:name|".
// Entries follow the map's order, which the expected strings take to be ascending by id whatever
// the order of adding.
std::string Primes(const CBaseCategory& c) {
  std::string s;
  for (const auto& e : c.GetPrimes()) s += std::to_string(e.first) + ":" + e.second->GetName() + "|";
  return s;
}

// The category's fields after its id, followed by the given primes as (id, name).
void WriteRecord(CZBBuffer& b, const CBaseCategory& fields, const std::vector<std::pair<int32_t, std::string>>& primes) {
  // The prime list by hand, as a map could not hold an id twice.
  CZBBuffer withoutPrimes;
  // CopyFields brings over no primes, so the record serialized from this object ends in a prime
  // count of zero.
  CBaseCategory bare;
  bare.CopyFields(fields);
  bare.Serialize(withoutPrimes, false);
  // The written form starts with a four-byte id and here ends with the four-byte zero count.
  // Skipping the first and shortening by eight drops both: the reading side expects no id, and the
  // real count follows next.
  b.WriteBytes(withoutPrimes.GetData() + 4, withoutPrimes.GetLength() - 8);
  b.WriteInt(static_cast<int32_t>(primes.size()));
  for (const auto& [nId, strName] : primes) {
    CBasePrime p;
    p.SetId(nId);
    p.SetName(strName);
    p.Serialize(b, false);
  }
  // Reading starts at the current position, which writing has left at the end.
  b.Rewind();
}

TEST(Category, Defaults) {
  CBaseCategory c;
  EXPECT_EQ(c.GetId(), -1);
  EXPECT_EQ(c.GetParentId(), -1);
  EXPECT_EQ(c.GetImage(), 255);
  EXPECT_EQ(c.GetCompetitorInterval(), 60);
  EXPECT_EQ(c.GetFirstCompetitorNumber(), 1);
  EXPECT_EQ(c.GetStartTimeOffset(), 0);
  for (uint16_t n : {c.GetRaceDistance(), c.GetPracticeRaceDistance(), c.GetRaceRaceDistance(), c.GetTimeTrialRaceDistance(),
                     c.GetHandicapRaceDistance()})
    EXPECT_EQ(n, 0xFFFF);
  for (int64_t n : {c.GetRaceTime(), c.GetPracticeRaceTime(), c.GetRaceRaceTime(), c.GetTimeTrialRaceTime(), c.GetHandicapRaceTime()})
    EXPECT_EQ(n, kNoTime);
  EXPECT_EQ(c.GetPrimes().GetCount(), 0);
  CBasePrime p;
  EXPECT_EQ(p.GetName(), "New Prime");
  EXPECT_EQ(p.GetSecondValue(), 1u);
  EXPECT_EQ(p.GetTypeName(), "");
  EXPECT_EQ(c.GetTypeName(), "category");
}

TEST(Category, RunTypeSettersChangeTheCurrentRuleAndTheTypesOwn) {
  // Which rule a finish-method setter reaches, by run type: the current one always, the type's
  // own for 0, 2, 3 and 4.
  struct Case {
    uint8_t nRunType;
    const char* pszChanged;  // p, r, t, h or none
  };
  const Case cases[] = {{0, "p"}, {1, ""}, {2, "r"}, {3, "t"}, {4, "h"}, {5, ""}, {255, ""}};
  for (const Case& k : cases) {
    // A fresh category per case, so a rule set by one run type cannot show up under the next.
    CBaseCategory c;
    c.SetFinishMethod(4, k.nRunType);
    c.SetRaceDistance(12, k.nRunType);
    c.SetRaceTime(5, k.nRunType);
    EXPECT_EQ(c.GetFinishMethod(), 4);
    EXPECT_EQ(c.GetRaceDistance(), 12);
    EXPECT_EQ(c.GetRaceTime(), 5);
    std::string changed;
    // A letter is added only if method, distance and time all arrived, so a setter that misses its
    // type's own rule leaves the string short.
    if (c.GetPracticeFinishMethod() == 4 && c.GetPracticeRaceDistance() == 12 && c.GetPracticeRaceTime() == 5) changed += "p";
    if (c.GetRaceFinishMethod() == 4 && c.GetRaceRaceDistance() == 12 && c.GetRaceRaceTime() == 5) changed += "r";
    if (c.GetTimeTrialFinishMethod() == 4 && c.GetTimeTrialRaceDistance() == 12 && c.GetTimeTrialRaceTime() == 5) changed += "t";
    if (c.GetHandicapFinishMethod() == 4 && c.GetHandicapRaceDistance() == 12 && c.GetHandicapRaceTime() == 5) changed += "h";
    EXPECT_EQ(changed, k.pszChanged) << int(k.nRunType);
  }
}

TEST(Category, BinaryPrimeListUpdatesAddsAndOnlyZeroRemoves) {
  CBaseCategory fields;
  fields.SetName("Elite");

  CBaseCategory c;
  c.AddPrime(7)->SetName("old seven");
  c.AddPrime(9)->SetName("nine");
  CZBBuffer one;
  // Prime 9 is absent from the record but must survive, since a list with entries is merged into
  // the existing one.
  WriteRecord(one, fields, {{7, "new seven"}});
  c.Serialize(one, true);
  ASSERT_FALSE(one.IsFailed());
  // Nothing left over means the reader took exactly the bytes of the record, so data following it
  // would still line up.
  EXPECT_EQ(one.GetRemaining(), 0u);
  EXPECT_EQ(c.GetName(), "Elite");
  EXPECT_EQ(Primes(c), "7:new seven|9:nine|");

  CZBBuffer added;
  // With id 3 listed twice the later entry wins, and the map keeps a single prime 3.
  WriteRecord(added, fields, {{3, "three"}, {3, "three again"}});
  c.Serialize(added, true);
  EXPECT_EQ(Primes(c), "3:three again|7:new seven|9:nine|");

  CZBBuffer none;
  // A count of zero is the exception to merging: it empties the list.
  WriteRecord(none, fields, {});
  c.Serialize(none, true);
  EXPECT_EQ(Primes(c), "");
}

TEST(Category, ARecordThatDoesNotDecodeChangesNothing) {
  CBaseCategory fields;
  fields.SetName("New");
  CZBBuffer whole;
  WriteRecord(whole, fields, {{1, "p"}});
  const uint32_t nLength = whole.GetLength();
  // Cutting only the last byte lets nearly all of the record decode, yet the old name and prime
  // must stay. The category may therefore take over values only once the whole record has been
  // read.
  for (uint32_t nCut : {0u, 10u, nLength - 30, nLength - 1}) {
    CZBBuffer cut;
    cut.WriteBytes(whole.GetData(), nCut);
    cut.Rewind();
    CBaseCategory c;
    c.SetName("Old");
    c.AddPrime(5);
    c.Serialize(cut, true);
    EXPECT_TRUE(cut.IsFailed()) << nCut;
    EXPECT_EQ(c.GetName(), "Old") << nCut;
    EXPECT_EQ(Primes(c), "5:New Prime|") << nCut;
  }
  // A prime count that the bytes cannot hold, and a negative one.
  for (int32_t nCount : {1000, -1}) {
    CZBBuffer hostile;
    WriteRecord(hostile, fields, {});
    // Without primes the count is the record's last four bytes, so seeking there replaces just the
    // count.
    hostile.Seek(hostile.GetLength() - 4);
    hostile.WriteInt(nCount);
    hostile.Rewind();
    CBaseCategory c;
    c.AddPrime(5);
    c.Serialize(hostile, true);
    EXPECT_TRUE(hostile.IsFailed());
    EXPECT_EQ(c.GetPrimes().GetCount(), 1);
  }
}

TEST(Category, CopiesAndPrimes) {
  CBaseCategory src;
  src.SetId(4);
  src.SetParentId(2);
  src.SetName("A");
  src.SetFlags(3);
  src.AddPrime(1)->SetValues(11, 12, 13, 14);
  src.AddPrime(2)->SetName("two");

  CModifyCategoryVector queue;
  CModifyCategory* pRecord = queue.AddChanged(src);
  EXPECT_EQ(pRecord->GetId(), 4);
  EXPECT_EQ(pRecord->GetFlags(), 3);
  EXPECT_EQ(Primes(*pRecord), "1:New Prime|2:two|");
  EXPECT_EQ(pRecord->FindPrime(1)->GetFourthValue(), 14u);

  // Assignment merges: primes of ids the other lacks stay, the others are replaced by copies.
  CBaseCategory target;
  target.AddPrime(2)->SetName("stale");
  target.AddPrime(8)->SetName("eight");
  target = src;
  EXPECT_EQ(Primes(target), "1:New Prime|2:two|8:eight|");
  // Distinct pointers show that the target holds its own prime objects and does not share those of
  // the source.
  EXPECT_NE(target.FindPrime(1), src.FindPrime(1));
  // Self-assignment must not lose primes, although the objects being replaced are also the ones
  // being copied.
  target = target;
  EXPECT_EQ(Primes(target), "1:New Prime|2:two|8:eight|");

  CBaseCategory copied;
  copied.SetId(30);
  copied.SetParentId(31);
  copied.AddPrime(4);
  // The fields come across, but id and parent id stay. Prime 4 is dropped and the source's two are
  // not taken, leaving none.
  copied.CopyFields(src);
  EXPECT_EQ(copied.GetId(), 30);
  EXPECT_EQ(copied.GetParentId(), 31);
  EXPECT_EQ(copied.GetName(), "A");
  EXPECT_EQ(copied.GetPrimes().GetCount(), 0);
}

TEST(Category, XmlFinishMethodsAndEmptyValues) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadString(
      "<c><category name=\"U23\" autofinishmethod=\"Laps\" autofinishmethodrace=\"laps\" autofinishlaps=\"\" "
      "autofinishlapsrace=\"70000\" autofinishtime=\"\" autofinishtimetimetrial=\"1:02:03\" "
      "autofinishtimehandicap=\"0:20:00.5\"/></c>"));
  // Selects the element whose attributes SerializeXml then reads.
  ASSERT_TRUE(doc.FindElement("/c/category"));
  CBaseCategory c;
  // Run type 0 sets both the current and the practice method to 3, so the zeros expected below
  // must come from the read.
  c.SetFinishMethod(3, 0);
  // Run type 1 has no rule of its own, so this changes only the current distance.
  c.SetRaceDistance(40, 1);
  c.SetRaceTime(99, 1);
  c.SetDescription("kept");
  c.SerializeXml(doc, true);
  EXPECT_EQ(c.GetFinishMethod(), 0);  // "Laps": names are compared exactly
  EXPECT_EQ(c.GetRaceFinishMethod(), CBaseCategory::kFinishLaps);
  EXPECT_EQ(c.GetPracticeFinishMethod(), 0);  // absent: read as 0
  EXPECT_EQ(c.GetRaceDistance(), 40);  // empty: unchanged
  // The value wraps to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(c.GetRaceRaceDistance(), static_cast<uint16_t>(70000));
  EXPECT_EQ(c.GetRaceTime(), 99);
  // A time without a fraction is whole seconds.
  EXPECT_EQ(c.GetTimeTrialRaceTime(), 3723000000);
  // Times count microseconds: 20 minutes and half a second are 1200.5 s, or 1200500000.
  EXPECT_EQ(c.GetHandicapRaceTime(), 1200500000);
  // An absent description leaves the old text, unlike an absent finish method, which resets to 0.
  EXPECT_EQ(c.GetDescription(), "kept");

  // Codes outside 1 to 6 are written as "none"; an absent or empty value reads as 0.
  CXMLDocument out;
  ASSERT_TRUE(out.LoadString("<c/>"));
  ASSERT_TRUE(out.FindElement("/c"));
  CBaseCategory::WriteFinishMethod(out, 6, "a");
  CBaseCategory::WriteFinishMethod(out, 7, "b");
  CBaseCategory::WriteFinishMethod(out, 0, "c");
  EXPECT_EQ(out.GetAttribute("a"), "individualontime");
  EXPECT_EQ(out.GetAttribute("b"), "none");
  EXPECT_EQ(out.GetAttribute("c"), "none");
  EXPECT_EQ(CBaseCategory::ReadFinishMethod(out, "a"), 6);
  EXPECT_EQ(CBaseCategory::ReadFinishMethod(out, "missing"), 0);
}

TEST(Category, TextLine) {
  CBaseCategory c;
  c.SetId(5);
  // After four leading fields come five groups of method, distance and time, the current rule
  // first. An unset distance prints as 65535, while an unset time prints as an empty field.
  EXPECT_EQ(c.ToText(),
            "5\t-1\t\t\t0\t65535\t\t0\t65535\t\t0\t65535\t\t0\t65535\t\t0\t65535\t\t0\t60\t1\t\r\n");
  c.SetName("Elite");
  c.SetFinishMethod(1, 2);
  c.SetRaceTime(3723500000, 2);
  c.SetRaceDistance(40, 2);
  // Run type 2 fills the first group and the third, with the untouched practice group between
  // them. 3723500000 microseconds is 3723.5 s, printed as 1:02:03.500.
  const std::string strStart = "5\t-1\tElite\t\t1\t40\t1:02:03.500\t0\t65535\t\t1\t40\t1:02:03.500\t0\t65535\t\t";
  EXPECT_EQ(c.ToText().substr(0, strStart.size()), strStart);
}

TEST(CategoryContainer, FindByName) {
  CBaseCategoryContainer container;
  AddCategory(container, 1, "UNDER23");
  AddCategory(container, 2, "under 23");
  AddCategory(container, 3, "Under 23");
  AddCategory(container, 4, "\xC9lite");  // Windows-1252 capital E acute
  AddCategory(container, 5, "Masters");
  struct Case {
    const char* pszName;
    bool bLoose;
    int32_t nFound;  // -1: none
  };
  // A loose search ignores case and spaces and returns the first match, so "Under 23" gives 1 even
  // though 3 matches exactly. Case folding covers the accented letter too, but the accent still
  // counts: "ELITE" finds nothing. An empty name matches none.
  const Case cases[] = {
      {"Under 23", false, 3}, {"Under 23", true, 1}, {"under23", false, -1}, {"under23", true, 1},
      {"\xE9lite", true, 4},  {"\xE9lite", false, -1}, {"ELITE", true, -1},  {"Masters", false, 5},
      {"", true, -1},         {"M a s t e r s", true, 5},
  };
  for (const Case& k : cases) {
    const CBaseCategory* p = container.FindByName(k.pszName, k.bLoose);
    EXPECT_EQ(p ? p->GetId() : -1, k.nFound) << k.pszName << (k.bLoose ? " loose" : "");
  }
}

TEST(CategoryContainer, FindByParentIdAndFirst) {
  CBaseCategoryContainer container;
  EXPECT_EQ(container.FindByParentId(3), nullptr);
  EXPECT_EQ(container.FindFirst(), nullptr);
  AddCategory(container, 9, "b", 3);
  AddCategory(container, 4, "a", -1);
  AddCategory(container, 6, "c", 3);
  // Category 4 has parent id -1, yet searching for -1 finds nothing, because that value means no
  // parent.
  EXPECT_EQ(container.FindByParentId(-1), nullptr);
  // Both 9 and 6 have parent 3; the lower id is returned although 9 was added first. FindFirst
  // likewise goes by id.
  EXPECT_EQ(container.FindByParentId(3)->GetId(), 6);
  EXPECT_EQ(container.FindByParentId(5), nullptr);
  EXPECT_EQ(container.FindFirst()->GetId(), 4);
}

}  // namespace
