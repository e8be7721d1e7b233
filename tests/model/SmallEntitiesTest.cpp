/*
 * Checks three small model classes one by one: bounds and defaults of a range, defaults and
 * assignment of a field, and the named form of an announcement. The named-form checks pass false
 * to SerializeFields so that it writes into a CParameters, then look at which keys the field mask
 * let through.
 */
#include <gtest/gtest.h>

#include "foundation/Parameters.h"
#include "model/BaseAnnouncement.h"
#include "model/BaseField.h"
#include "model/BaseRange.h"

namespace {

TEST(Range, ContainsComparesUnsigned) {
  struct Case {
    int32_t nFrom, nTo;
    uint32_t x;
    bool bIn;
  };
  const Case cases[] = {
      {-1, -1, 0xFFFFFFFFu, true}, {-1, -1, 0, false},          {-1, -1, 0x7FFFFFFFu, false},
      {10, 20, 10, true},          {10, 20, 20, true},          {10, 20, 21, false},
      {10, 20, 9, false},          {0, 0x7FFFFFFF, 0xFFFFFFFFu, false},  // a negative x never falls below to
      {5, -1, 0xFFFFFFF0u, true},  // an open range reaches the end of the file
  };
  for (const Case& c : cases) {
    CBaseRange r;
    // The bounds go in as signed numbers but are compared as unsigned ones. An upper bound of -1
    // therefore acts as 0xFFFFFFFF: 5..-1 holds 0xFFFFFFF0, while -1..-1 holds 0xFFFFFFFF but not
    // 0.
    r.SetBounds(c.nFrom, c.nTo);
    EXPECT_EQ(r.Contains(c.x), c.bIn) << c.nFrom << ".." << c.nTo << " x=" << c.x;
  }
  CBaseRange fresh;
  EXPECT_EQ(fresh.GetFrom(), -1);
  EXPECT_EQ(fresh.GetTo(), -1);
  EXPECT_EQ(fresh.GetValue(), 0);
}

TEST(Field, DefaultsCopyAndColumnCaption) {
  CBaseField f;
  EXPECT_EQ(f.GetWidth(), 50u);
  EXPECT_EQ(f.GetFirstSettingByte(), 30);
  EXPECT_EQ(f.GetColumnCaption(), " ");
  f.SetCaption("Club");
  EXPECT_EQ(f.GetColumnCaption(), "Club");

  CBaseField target;
  target.SetListKind(CBaseField::kListMerges);
  target.SetIndex(2);
  target.SetChoices({"a", "b", "c"});
  f.SetChoices({"z"});
  // Assignment takes over the caption and the choices, three entries becoming one, while the
  // target keeps its own list kind and index.
  target = f;
  EXPECT_EQ(target.GetCaption(), "Club");
  EXPECT_EQ(target.GetChoices(), (std::vector<std::string>{"z"}));
  EXPECT_EQ(target.GetListKind(), CBaseField::kListMerges);
  EXPECT_EQ(target.GetIndex(), 2);

  CParameters params;
  f.SerializeFields(params, false, kAllFields);
  EXPECT_EQ(params.GetValueCount(), 0u);
}

TEST(Announcement, NamedFormFollowsTheMaskAndLeavesOutTheKind) {
  CBaseAnnouncement a;
  a.SetId(4);
  a.SetTimestamp(-5);
  a.SetKind(3);
  a.SetText("t");
  CParameters params;
  // Mask 0x6 has two bits set and yields timestamp and text. The full mask yields three values
  // although four setters ran, because the kind is not written.
  a.SerializeFields(params, false, 0x6);
  EXPECT_FALSE(params.Contains("id"));
  EXPECT_EQ(params.GetString("timestamp"), "-5");
  EXPECT_EQ(params.GetString("text"), "t");
  EXPECT_EQ(params.GetValueCount(), 2u);
  CParameters all;
  a.SerializeFields(all, false, kAllFields);
  EXPECT_EQ(all.GetValueCount(), 3u);
}

}  // namespace
