/*
 * Checks a track and the timelines and sections it holds: defaults, the named and binary forms,
 * the limits on the photocell values, and the lookups by slot, index or pair of timelines.
 * Serialization runs through one method per form, whose bool chooses reading (true) or writing
 * (false). The photocell values have two guards, the setters and ValidateLimits; to test the
 * second, a helper brings raw values in through the binary form, past the setters. Timelines and
 * sections are placed both in a container keyed by id and in an ordered list that has to be sorted
 * after adding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Parameters.h"
#include "foundation/ZBBuffer.h"
#include "model/BaseTrack.h"

namespace {

TEST(Track, NewTrackDefaults) {
  CBaseTrack t;
  EXPECT_EQ(t.GetTypeName(), "track");
  EXPECT_EQ(t.GetId(), 0);
  EXPECT_EQ(t.GetUnits(), "k");
  EXPECT_EQ(t.GetPhotocellSeparation(), 20u);
  EXPECT_EQ(t.GetPhotocellTimeout(), 0u);
  EXPECT_EQ(t.GetDecimals(), 3);
  CBaseSection s;
  EXPECT_EQ(s.GetEntryTimelineId(), 255u);
  EXPECT_EQ(s.GetExitTimelineId(), 255u);
  EXPECT_EQ(s.GetStopTimeout(), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_FALSE(s.HasSpecialIndex());
}

TEST(Track, NamedFormUnitsAndId) {
  struct Case {
    const char* units;  // nullptr: key absent
    bool bMetres;
  };
  for (const Case& c : {Case{"m", true}, Case{"M", false}, Case{"k", false}, Case{nullptr, false}, Case{CParameters::kNull, false}}) {
    CBaseTrack t;
    // The flag starts out set, so a false result means that reading cleared it. Only an exact "m"
    // leaves it set: "M", "k" and even an absent key clear it. Bit 0x01 is there to show that the
    // other flags survive.
    t.SetFlags(CBaseTrack::kFlagMiles | 0x01);
    t.SetId(8);
    CParameters params;
    params.Set("id", 99);
    if (c.units) params.Set("units", c.units);
    t.SerializeFields(params, true, kAllFields);
    EXPECT_EQ((t.GetFlags() & CBaseTrack::kFlagMiles) != 0, c.bMetres) << (c.units ? c.units : "(absent)");
    EXPECT_EQ(t.GetFlags() & 0x01, 0x01);
    EXPECT_EQ(t.GetId(), 8) << "reading never takes the id";
  }

  CBaseTrack t;
  t.SetId(-1);
  CParameters all, some;
  t.SerializeFields(all, false, kAllFields);
  EXPECT_EQ(all.GetValueCount(), 9u);
  // The id is written as an unsigned 32-bit number, so -1 comes out as 4294967295.
  EXPECT_EQ(all.GetString("id"), "4294967295");
  EXPECT_EQ(all.GetString("units"), "k");
  EXPECT_EQ(all.GetString("decimals"), "3");
  // One bit per value: these two select the units and the decimals and nothing else.
  t.SerializeFields(some, false, 0x10 | 0x100);
  EXPECT_EQ(some.GetValueCount(), 2u);
  EXPECT_TRUE(some.Contains("units"));
  EXPECT_TRUE(some.Contains("decimals"));
}

TEST(Track, BinaryFormPutsTheSecondFurtherTextFirst) {
  CBaseTrack t;
  t.SetId(1);
  t.SetFurtherTexts("one", "two");
  CZBBuffer b;
  t.Serialize(b, false);
  b.Rewind();
  // Skips 38 bytes: 4 for the id, the flag byte, two empty strings of 4 each, two doubles of 8
  // each, the separation and timeout of 4 each, and the decimals byte. The sum holds only while
  // those two strings are empty.
  b.Seek(4 + 1 + 4 + 4 + 8 + 8 + 4 + 4 + 1);
  EXPECT_EQ(b.GetString(), "two");
  EXPECT_EQ(b.GetString(), "one");
  EXPECT_EQ(b.GetUInt(), 0u);
  EXPECT_EQ(b.GetRemaining(), 0u);
}

TEST(Track, PhotocellLimits) {
  CBaseTrack t;
  t.SetPhotocellSeparation(5);
  EXPECT_EQ(t.GetPhotocellSeparation(), 20u);
  struct Case {
    uint32_t nSeparation, nTimeout, nStored;
  };
  // A timeout of 0 is kept as it is. Any other is raised to 400 or to the separation, whichever is
  // larger: 100 becomes 400 at separation 20, 500 becomes 600 at separation 600, and 401 stays.
  // The separation must be set first because the timeout is measured against it.
  for (const Case& c : {Case{20, 100, 400}, Case{20, 0, 0}, Case{600, 500, 600}, Case{20, 401, 401}, Case{2000, 0, 0}}) {
    t.SetPhotocellSeparation(c.nSeparation);
    t.SetPhotocellTimeout(c.nTimeout);
    EXPECT_EQ(t.GetPhotocellTimeout(), c.nStored) << c.nSeparation << "/" << c.nTimeout;
  }
}

// A track holding these photocell values as a peer may send them (the setters would clamp).
void ReadPhotocellValues(CBaseTrack& t, uint32_t nSeparation, uint32_t nTimeout) {
  // Values in the order in which Serialize reads them. There is no id in front, unlike in the
  // written form, because reading does not take one.
  CZBBuffer b;
  b.WriteByte(0).WriteString("").WriteString("").WriteDouble(0).WriteDouble(0);
  b.WriteUInt(nSeparation).WriteUInt(nTimeout).WriteByte(3).WriteString("").WriteString("").WriteUInt(0);
  b.Rewind();
  t.Serialize(b, true);
  // Makes sure the raw values really got in unclamped. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  ASSERT_EQ(t.GetPhotocellSeparation(), nSeparation);
}

TEST(Track, ValidateLimitsTakesTheTimeoutAgainstTheSeparationFirst) {
  struct Case {
    uint32_t nSeparation, nTimeout, nWantSeparation, nWantTimeout;
  };
  // In 5000/400 the timeout is first raised to the separation, giving 5000, and only then is the
  // separation, being out of range, set to 20. The other order would end with 20/400. A timeout
  // that is too large falls back to 400, as 20000 does, while 2000 and 10000 are still accepted.
  for (const Case& c : {Case{5000, 400, 20, 5000}, Case{100, 0, 100, 0}, Case{100, 300, 100, 400},
                        Case{100, 20000, 100, 400}, Case{10, 500, 20, 500}, Case{3000, 500, 20, 3000},
                        Case{2000, 10000, 2000, 10000}}) {
    CBaseTrack t;
    ReadPhotocellValues(t, c.nSeparation, c.nTimeout);
    t.ValidateLimits();
    EXPECT_EQ(t.GetPhotocellSeparation(), c.nWantSeparation) << c.nSeparation << "/" << c.nTimeout;
    EXPECT_EQ(t.GetPhotocellTimeout(), c.nWantTimeout) << c.nSeparation << "/" << c.nTimeout;
  }
}

TEST(Track, SpecialSlotsFollowTheFlags) {
  CBaseTrack t;
  CBaseTimeline first, second;
  first.SetFlags(CBaseTrack::kTimelineSpecial);
  t.UpdateSpecialTimeline(&first);
  EXPECT_EQ(t.GetSpecialTimeline(0), &first);
  second.SetFlags(CBaseTrack::kTimelineSpecial | CBaseTrack::kTimelineSecondSlot);
  t.UpdateSpecialTimeline(&second);
  EXPECT_EQ(t.GetSpecialTimeline(1), &second);
  // Moving to the other slot vacates the old one; losing the flag leaves both.
  first.SetFlags(CBaseTrack::kTimelineSpecial | CBaseTrack::kTimelineSecondSlot);
  // The slot was held by the second timeline, whose flags still ask for it; the latest update
  // wins.
  t.UpdateSpecialTimeline(&first);
  EXPECT_EQ(t.GetSpecialTimeline(0), nullptr);
  EXPECT_EQ(t.GetSpecialTimeline(1), &first);
  first.SetFlags(0);
  t.UpdateSpecialTimeline(&first);
  EXPECT_EQ(t.GetSpecialTimeline(1), nullptr);
  // There are two slots; an index beyond them gives null.
  EXPECT_EQ(t.GetSpecialTimeline(2), nullptr);
}

TEST(Track, AdditionalTextsAndAssignment) {
  CBaseTrack t;
  t.SetAdditional(0, "old");
  // Writing at index 3 of a list with one entry grows it to four and fills the gap with empty
  // texts. Reading outside the list gives an empty text and does not grow it.
  t.SetAdditional(3, "new");
  ASSERT_EQ(t.GetAdditionalCount(), 4);
  EXPECT_EQ(t.GetAdditional(0), "old");
  EXPECT_EQ(t.GetAdditional(1), "");
  EXPECT_EQ(t.GetAdditional(2), "");
  EXPECT_EQ(t.GetAdditional(3), "new");
  EXPECT_EQ(t.GetAdditional(4), "");
  EXPECT_EQ(t.GetAdditional(-1), "");

  CBaseTrack target;
  auto* pTimeline = new CBaseTimeline();
  target.GetTimelines().SetAt(1, pTimeline);
  target.GetTimelineList().Add(pTimeline);
  target.SetAdditional(6, "x");
  t.SetName("Sloten");
  // The name and the additional texts are replaced, so the list that reached index 6 shrinks to 4
  // entries. The target keeps its own timelines in both containers.
  target = t;
  EXPECT_EQ(target.GetName(), "Sloten");
  EXPECT_EQ(target.GetAdditionalCount(), 4);
  EXPECT_EQ(target.GetTimelines().GetCount(), 1);
  EXPECT_EQ(target.FindTimeline(1), pTimeline);
  EXPECT_EQ(target.GetTimelineList().GetCount(), 1);
}

TEST(Track, ListsKeepOrderStableAndSectionsAreFoundByTimelines) {
  CBaseTrack t;
  const int orders[] = {2, 1, 2};
  std::vector<CBaseTimeline*> made;
  for (int i = 0; i < 3; ++i) {
    auto* p = new CBaseTimeline();
    p->SetId(10 + i);
    p->SetOrder(static_cast<uint8_t>(orders[i]));
    t.GetTimelines().SetAt(static_cast<uint32_t>(p->GetId()), p);
    t.GetTimelineList().Add(p);
    t.SortTimelineList();
    made.push_back(p);
  }
  std::vector<CBaseTimeline*> order(t.GetTimelineList().begin(), t.GetTimelineList().end());
  // Orders 2, 1, 2 give the second, first and third timeline. The two with order 2 stay in the
  // sequence in which they were added, even though the list is sorted again after each one.
  EXPECT_EQ(order, (std::vector<CBaseTimeline*>{made[1], made[0], made[2]}));

  auto addSection = [&](uint8_t id, uint8_t order, uint32_t entry, uint32_t exit) {
    auto* s = new CBaseSection();
    s->SetId(id);
    s->SetOrder(order);
    s->SetTimelines(entry, exit);
    t.GetSections().SetAt(id, s);
    t.GetSectionList(0).Add(s);
    // The lookup by timelines returns the first match in the list, so its answer depends on this
    // sort.
    t.SortSectionList();
    return s;
  };
  CBaseSection* late = addSection(1, 5, 10, 11);
  CBaseSection* early = addSection(2, 1, 10, 11);
  addSection(3, 0, 11, 12);
  // Both sections run from 10 to 11. The one added later wins, because its order 1 sorts before 5.
  EXPECT_EQ(t.FindSectionByTimelines(10, 11), early);
  EXPECT_NE(t.FindSectionByTimelines(10, 11), late);
  EXPECT_EQ(t.FindSectionByTimelines(12, 10), nullptr);
}

TEST(TimelineAndSection, DisplayNameAndSectionCopy) {
  CBaseTimeline tl;
  tl.SetId(3);
  tl.SetName("Finish");
  EXPECT_EQ(tl.GetDisplayName(false), "Finish");
  EXPECT_EQ(tl.GetDisplayName(true), "Finish     (3)");

  CBaseSection source, target;
  source.SetStopTimeout(1500000);
  source.SetName("Pit lane");
  source.SetIndexes(4, 255);
  target.SetIndexes(255, 6);
  // Copies the timeout and the name but not the indexes: the target keeps 255 and 6 instead of
  // taking 4 and 255.
  target = source;
  EXPECT_EQ(target.GetStopTimeout(), 1500000);
  EXPECT_EQ(target.GetName(), "Pit lane");
  EXPECT_EQ(target.GetOrdinaryIndex(), 255);
  EXPECT_EQ(target.GetSpecialIndex(), 6);
  EXPECT_TRUE(target.HasSpecialIndex());

  CParameters params;
  source.SetId(250);
  source.SerializeFields(params, false, 0x1 | 0x80);
  EXPECT_EQ(params.GetString("id"), "250");
  EXPECT_EQ(params.GetString("stoptimeout"), "1500000");
  EXPECT_EQ(params.GetValueCount(), 2u);
}

}  // namespace
