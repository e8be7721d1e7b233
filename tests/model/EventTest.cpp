/*
 * Checks an event's defaults, its named and XML forms, its extra value and its assignment. Both
 * forms go through one method each, whose bool argument chooses between writing (false) and
 * reading (true). The named form is also filtered by a bit mask, one bit per key. The tests share
 * a fixture that freezes the wall clock, because a new event takes its dates from it.
 */
#include <gtest/gtest.h>

#include "foundation/Parameters.h"
#include "foundation/XMLDocument.h"
#include "model/BaseEvent.h"
#include "platform/Clock.h"

namespace {

// The frozen time is in microseconds and lies one short of the next second, so the default date of
// 1700000000 shows that the fraction is cut off, not rounded. TearDown removes the replacement so
// that it does not reach later tests.
class EventTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetWallClockForTest([]() -> int64_t { return 1700000000ll * 1000000 + 999999; }); }
  void TearDown() override { platform::SetWallClockForTest(nullptr); }
};

TEST_F(EventTest, NewEventDefaults) {
  CBaseEvent e;
  EXPECT_EQ(e.GetTypeName(), "event");
  EXPECT_EQ(e.GetTrackId(), -1);
  EXPECT_EQ(e.GetParentId(), -1);
  EXPECT_EQ(e.GetFlags(), 0);
  EXPECT_EQ(e.GetStartDate(), 1700000000u);
  EXPECT_EQ(e.GetEndDate(), 1700000000u);
  EXPECT_EQ(e.GetCompetitorContainer(), nullptr);
  EXPECT_EQ(e.GetCategoryContainer(), nullptr);
}

TEST_F(EventTest, NamedFormMaskBitsAndUnsignedNumbers) {
  CBaseEvent e;
  e.SetName("N");
  e.SetShortName("S");
  e.SetDescription("D");
  struct Case {
    uint64_t nMask;
    const char* key;
  };
  // A single bit must write exactly one key, so the count is checked along with the name.
  for (const Case& c : {Case{0x1, "id"}, Case{0x2, "name"}, Case{0x4, "description"}, Case{0x8, "shortname"},
                        Case{0x10, "startdate"}, Case{0x20, "enddate"}, Case{0x40, "trackid"}, Case{0x80, "parentid"}}) {
    CParameters params;
    e.SerializeFields(params, false, c.nMask);
    EXPECT_EQ(params.GetValueCount(), 1u) << c.key;
    EXPECT_TRUE(params.Contains(c.key)) << c.key;
  }
  CParameters none, all;
  e.SerializeFields(none, false, 0);
  EXPECT_EQ(none.GetValueCount(), 0u);
  e.SerializeFields(all, false, kAllFields);
  EXPECT_EQ(all.GetValueCount(), 8u);
  // The unset track id -1 is written as its unsigned 32-bit value, 2^32 - 1.
  EXPECT_EQ(all.GetString("trackid"), "4294967295");

  // Only "(NULL)" values: nothing changes.
  CParameters nulls;
  for (const char* key : {"id", "name", "shortname", "description", "startdate", "enddate", "trackid", "parentid"})
    nulls.Set(key, CParameters::kNull);
  e.SetTrackId(4);
  e.SerializeFields(nulls, true, kAllFields);
  EXPECT_EQ(e.GetName(), "N");
  EXPECT_EQ(e.GetTrackId(), 4);
  EXPECT_EQ(e.GetStartDate(), 1700000000u);
}

TEST_F(EventTest, ExtraValueIsTheFourthAdditionalText) {
  struct Case {
    std::vector<std::string> texts;
    int nValue;
  };
  // A missing or empty fourth text gives 6. Otherwise the leading number counts: "-3rd" gives -3,
  // and "x", which has none, gives 0.
  const Case cases[] = {{{"a", "b", "c", "12"}, 12}, {{"a", "b", "c"}, 6}, {{"a", "b", "c", "x"}, 0},
                        {{"a", "b", "c", ""}, 6},     {{}, 6},               {{"", "", "", "-3rd"}, -3}};
  for (const Case& c : cases) {
    CBaseEvent e;
    for (size_t i = 0; i < c.texts.size(); ++i) e.SetAdditional(static_cast<int>(i), c.texts[i]);
    EXPECT_EQ(e.GetExtraValue(), c.nValue) << c.texts.size();
  }
}

TEST_F(EventTest, AssignmentCopiesEveryMemberButTheTypeName) {
  CBaseEvent a, b;
  a.SetId(static_cast<int32_t>(0x80000002u));
  a.SetFlags(0x02);
  a.SetName("A");
  a.SetDates(1, 2);
  a.SetParentId(static_cast<int32_t>(0x80000001u));
  a.SetAdditional(1, "x");
  // Slot 5 makes this list longer than the source's. A count of 2 after the assignment shows that
  // the list is replaced, not merged.
  b.SetAdditional(5, "gone");
  b = a;
  CParameters pa, pb;
  a.SerializeFields(pa, false, kAllFields);
  b.SerializeFields(pb, false, kAllFields);
  EXPECT_EQ(pa, pb);
  EXPECT_EQ(b.GetFlags(), 0x02);
  EXPECT_EQ(b.GetAdditionalCount(), 2);
  EXPECT_EQ(b.GetAdditional(1), "x");
  EXPECT_EQ(b.GetTypeName(), "event");
}

TEST_F(EventTest, XmlFormWritesDescriptionOnlyWhenSetAndReadsItOnlyWhenPresent) {
  CBaseEvent e;
  e.SetName("Omnium");
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadString("<event/>"));
  ASSERT_TRUE(doc.FindElement("event"));
  e.SerializeXml(doc, false);
  EXPECT_EQ(doc.GetAttribute("name"), "Omnium");
  EXPECT_FALSE(doc.HasAttribute("description"));

  CBaseEvent target;
  target.SetName("old");
  target.SetDescription("kept");
  // Differs from the writer's -1, so the check below would notice if reading the XML form touched
  // the track id.
  target.SetTrackId(3);
  target.SerializeXml(doc, true);
  EXPECT_EQ(target.GetName(), "Omnium");
  EXPECT_EQ(target.GetDescription(), "kept");
  EXPECT_EQ(target.GetTrackId(), 3);

  CXMLDocument bare;
  // An attribute that is present but empty clears the description, while an absent one left it
  // alone above. The name has no such rule: here it is absent and becomes empty.
  ASSERT_TRUE(bare.LoadString("<event description=\"\"/>"));
  ASSERT_TRUE(bare.FindElement("event"));
  target.SerializeXml(bare, true);
  EXPECT_EQ(target.GetName(), "");
  EXPECT_EQ(target.GetDescription(), "");
}

}  // namespace
