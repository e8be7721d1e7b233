// The at-the-line view inside a Result Manager, as a console sees it: the latest lap rows of a
// run at the finish line, at most 30, and in timeline mode the last counted laps of the
// passings at one timeline.
#include "views/AtTheLineView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "results/ResultRow.h"
#include "views/ResultViewTestSupport.h"

namespace {

using namespace resultviewtest;

constexpr uint32_t kHandle = 7;

// Riders 1 to 3, rider 3 hidden; the passings the case gives.
struct SLine : SViewedRun {
  Riders MakeRiders() override {
    Riders riders;
    for (int32_t n = 1; n <= 3; ++n) riders.push_back(Rider(n, 1, static_cast<uint32_t>(1000 + n)));
    riders[2]->SetFlags(0x01);
    return riders;
  }
  Passings MakePassings() override { return passings ? passings() : Passings(); }
  std::function<Passings()> passings;
};

std::unique_ptr<CBasePassing> Bits(std::unique_ptr<CBasePassing> p, uint8_t nBits, uint8_t nCalculated = 0) {
  p->SetBits(nBits);
  p->SetCalculatedBits(nCalculated);
  return p;
}

// Rider 1 crossing the line every minute: passing ids from nFirst on.
Passings Laps(int32_t nFirst, int nCount, int64_t nFrom) {
  Passings p;
  for (int i = 0; i < nCount; ++i) p.push_back(Crossing(nFirst + i, 1, nFrom + (i + 1) * 60 * kSecond));
  return p;
}

std::vector<uint32_t> Range(uint32_t nFrom, uint32_t nTo) {
  std::vector<uint32_t> keys;
  for (uint32_t n = nFrom; n <= nTo; ++n) keys.push_back(n);
  return keys;
}

TEST(AtTheLineViewTest, FinishLineRowsFollowTheTablesLapRows) {
  using Cells = std::map<std::string, viewtest::SCell>;
  const struct {
    const char* pszName;
    std::function<Passings()> loaded;
    std::function<Passings()> added;
    std::vector<uint32_t> keys;  // in the view's order
    std::function<void(SLine&)> check;
  } kCases[] = {
      {"31 laps keep the last 30",
       [] {
         Passings p = Laps(2, 31, kStart);
         p.insert(p.begin(), Flag(1, kStart, CLapRow::kFlagStateStarted));
         return p;
       },
       nullptr, Range(3, 32),
       [](SLine& f) {
         // The first row of a rebuild has no lap before it.
         const Cells first = f.Cells(kHandle, 3);
         EXPECT_EQ(first.at("lgHeader_PreviousGap").strText, "");
         EXPECT_EQ(first.at("lgHeader_Laps").nValue, 1);
         EXPECT_EQ(f.Cells(kHandle, 4).at("lgHeader_PreviousGap").nValue, 60 * kSecond);
       }},
      {"appending trims the oldest",
       [] {
         Passings p = Laps(2, 29, kStart);
         p.insert(p.begin(), Flag(1, kStart, CLapRow::kFlagStateStarted));
         return p;
       },
       [] { return Laps(31, 3, kStart + 29 * 60 * kSecond); }, Range(4, 33),
       [](SLine& f) {
         const auto& messages = f.readers[kHandle].Messages();
         ASSERT_GE(messages.size(), 3u);
         const auto& removed = messages[messages.size() - 2];
         EXPECT_EQ(removed.nId, MSG_VIEW_ROWS_REMOVED);
         ASSERT_EQ(removed.rows.size(), 2u);
         EXPECT_EQ(removed.rows[0].nKey, 2u);
         EXPECT_EQ(removed.rows[1].nKey, 3u);
         EXPECT_EQ(messages.back().nId, MSG_VIEW_ROWS_ADDED);
         EXPECT_EQ(messages.back().rows.size(), 3u);
         // The first appended lap follows the view's last row.
         EXPECT_EQ(f.Cells(kHandle, 31).at("lgHeader_PreviousGap").nValue, 60 * kSecond);
       }},
      {"hidden and ignored laps are skipped and are no previous lap",
       [] {
         Passings p;
         p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
         p.push_back(Crossing(2, 1, kStart + 60 * kSecond));
         p.push_back(Crossing(3, 3, kStart + 61 * kSecond));
         p.push_back(Bits(Crossing(4, 2, kStart + 62 * kSecond), CLapRow::kFlagIgnored));
         p.push_back(Crossing(5, 2, kStart + 70 * kSecond));
         return p;
       },
       nullptr, {2, 5},
       [](SLine& f) { EXPECT_EQ(f.Cells(kHandle, 5).at("lgHeader_PreviousGap").nValue, 10 * kSecond); }},
      {"a finish flag is a FLAG row without competitor",
       [] {
         Passings p;
         p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
         p.push_back(Crossing(2, 1, kStart + 60 * kSecond));
         p.push_back(Flag(3, kStart + 90 * kSecond, CLapRow::kFlagStateStarted, CLapRow::kSpecialFinish));
         return p;
       },
       nullptr, {2, 3},
       [](SLine& f) {
         const Cells flag = f.Cells(kHandle, 3);
         EXPECT_EQ(flag.at("lgHeader_LastTm").strText, "FLAG");
         EXPECT_EQ(flag.at("lgHeader_LastTm").nValue, 0);
         EXPECT_EQ(flag.at("lgHeader_LastTm").nAttribute, 16);
         EXPECT_EQ(flag.at("lgHeader_LastSpd").strText, "");
         EXPECT_EQ(flag.at("lgHeader_Laps").strText, "");
         EXPECT_EQ(flag.at("lgHeader_No").strText, "");
         EXPECT_EQ(flag.at("lgHeader_Name").strText, "");
         EXPECT_EQ(flag.at("lgHeader_CompetitorID").nValue, 0);
         // A flag has no result row: no gap to the lap before it.
         EXPECT_EQ(flag.at("lgHeader_PreviousGap").strText, "");
         EXPECT_EQ(flag.at("lgHeader_LastPassingTimeline").strText, "");
       }},
      {"two laps in one notification, the second in the pit",
       [] {
         Passings p;
         p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
         p.push_back(Crossing(2, 1, kStart + 60 * kSecond));
         return p;
       },
       [] {
         Passings p;
         p.push_back(Crossing(3, 2, kStart + 63 * kSecond));
         p.push_back(Bits(Crossing(4, 1, kStart + 64500000), 0, CLapRow::kFlagPit >> 8));
         return p;
       },
       {2, 3, 4},
       [](SLine& f) {
         const auto& messages = f.readers[kHandle].Messages();
         EXPECT_EQ(messages.back().nId, MSG_VIEW_ROWS_ADDED);
         EXPECT_EQ(messages.back().rows.size(), 2u);
         const Cells second = f.Cells(kHandle, 3);
         EXPECT_EQ(second.at("lgHeader_PreviousGap").nValue, 3 * kSecond);
         EXPECT_EQ(second.at("lgHeader_PreviousGap").strText, "3.0");
         EXPECT_EQ(second.at("lgHeader_TimeOfDay").nValue, kStart + 63 * kSecond);
         EXPECT_EQ(second.at("lgHeader_LastPassingTimeline").strText, "Finish");
         // In the pit the text says so; the value stays the gap.
         const Cells pit = f.Cells(kHandle, 4);
         EXPECT_EQ(pit.at("lgHeader_PreviousGap").nValue, 1500000);
         EXPECT_EQ(pit.at("lgHeader_PreviousGap").strText, Tr("lgLabel_Pit"));
       }},
      {"a first crossing has no lap time and marks no best, though no best exists yet",
       [] {
         Passings p;
         p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
         p.push_back(Crossing(2, 1, kStart + 10 * kSecond));
         return p;
       },
       nullptr, {2},
       [](SLine& f) {
         ASSERT_EQ(f.Table().FindRow(1)->GetAdjustedBestLapTime(), kNoTime);
         const Cells first = f.Cells(kHandle, 2);
         EXPECT_EQ(first.at("lgHeader_LastTm").nValue, kNoTime);
         EXPECT_EQ(first.at("lgHeader_LastTm").nAttribute, 0);
       }},
      {"the overall best lap is marked 4, a personal best 3",
       [] {
         // Rider 1's best is 58 s (first in best-lap order), rider 2's 59 s.
         Passings p;
         p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
         p.push_back(Crossing(2, 1, kStart + 10 * kSecond));
         p.push_back(Crossing(3, 2, kStart + 11 * kSecond));
         p.push_back(Crossing(4, 1, kStart + 68 * kSecond));
         p.push_back(Crossing(5, 2, kStart + 72 * kSecond));
         p.push_back(Crossing(6, 1, kStart + 130 * kSecond));
         p.push_back(Crossing(7, 2, kStart + 131 * kSecond));
         return p;
       },
       nullptr, Range(2, 7),
       [](SLine& f) {
         // The first crossings have no lap time: no best either.
         const std::map<uint32_t, uint8_t> attributes = {{2, 0}, {3, 0}, {4, 4}, {5, 0}, {6, 0}, {7, 3}};
         for (const auto& [nKey, nAttribute] : attributes)
           EXPECT_EQ(f.Cells(kHandle, nKey).at("lgHeader_LastTm").nAttribute, nAttribute) << nKey;
         const Cells best = f.Cells(kHandle, 4);
         EXPECT_EQ(best.at("lgHeader_LastTm").nValue, 58 * kSecond);
         EXPECT_EQ(best.at("lgHeader_Name").strText, "Rider 1");
         EXPECT_EQ(best.at("lgHeader_CompetitorID").nValue, 1);
         EXPECT_EQ(best.at("lgHeader_TotalTm").nValue, 68 * kSecond);
         EXPECT_EQ(best.at("lgHeader_TimeOfDay").nValue, kStart + 68 * kSecond);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    SLine f;
    f.passings = c.loaded;
    f.Open("lgView_AtTheLine", kHandle);
    ASSERT_TRUE(f.readers[kHandle].IsDefined());
    if (c.added) f.AddPassings(c.added());
    EXPECT_EQ(OrderOf(f.readers[kHandle]), c.keys);
    EXPECT_EQ(f.Keys(kHandle).size(), c.keys.size());
    for (const auto& message : f.readers[kHandle].Messages())
      for (const auto& row : message.rows) {
        EXPECT_EQ(row.nPosition, CBaseViewRow::kNoPosition);
        EXPECT_EQ(row.nLabel, 0u);
      }
    if (c.check) c.check(f);
  }
}

// A full recalculation (here: after a passing was modified) sends every old row as removed,
// then the rebuilt set.
TEST(AtTheLineViewTest, ARecalculationSendsTheOldRowsRemovedThenTheNewSet) {
  SLine f;
  f.passings = [] {
    Passings p = Laps(2, 3, kStart);
    p.insert(p.begin(), Flag(1, kStart, CLapRow::kFlagStateStarted));
    return p;
  };
  f.Open("lgView_AtTheLine", kHandle);
  ASSERT_EQ(f.Keys(kHandle), Range(2, 4));
  const size_t nBefore = f.readers[kHandle].Messages().size();
  f.m.FromDataManager(MSG_PASSING_MODIFIED, [](CMessage& msg) {
    msg.WriteInt(kRun);
    Passings same;
    same.push_back(Crossing(3, 1, kStart + 120 * kSecond));
    WritePassings(msg, same);
  });
  f.Pump();
  const auto& messages = f.readers[kHandle].Messages();
  ASSERT_EQ(messages.size(), nBefore + 2);
  EXPECT_EQ(messages[nBefore].nId, MSG_VIEW_ROWS_REMOVED);
  EXPECT_EQ(messages[nBefore].rows.size(), 3u);
  EXPECT_EQ(messages[nBefore + 1].nId, MSG_VIEW_ROWS);
  EXPECT_EQ(messages[nBefore + 1].rows.size(), 3u);
  EXPECT_EQ(f.Keys(kHandle), Range(2, 4));
}

// Timeline mode over the intermediates ("Split"): riders 1 and 2 ride a lap, then pass the
// split; the rows are their last counted laps, one per new passing at the split.
TEST(AtTheLineViewTest, TimelineModeAddsTheLastCountedLapOfEachPassingAtTheTimeline) {
  SLine f;
  f.passings = [] {
    Passings p;
    p.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    p.push_back(Crossing(2, 1, kStart + 10 * kSecond));
    p.push_back(Crossing(3, 2, kStart + 11 * kSecond));
    p.push_back(Crossing(4, 1, kStart + 60 * kSecond));
    p.push_back(Crossing(5, 2, kStart + 61 * kSecond));
    return p;
  };
  f.Open("lgView_AtTheLine", 1, {{"Timeline", "Split"}});
  f.Open("lgView_AtTheLine", 2, {{"Timeline", "Nowhere"}});
  // The view starts empty, whatever the table holds.
  ASSERT_TRUE(f.readers[1].IsDefined());
  EXPECT_TRUE(f.Keys(1).empty());

  auto add = [&](int32_t nId, int32_t nRider, int64_t nSeconds, int32_t nTimeline) {
    Passings p;
    p.push_back(Crossing(nId, nRider, kStart + nSeconds * kSecond, nTimeline));
    f.AddPassings(p);
  };
  add(10, 2, 85, kIntermediate);
  ASSERT_EQ(f.Keys(1), std::vector<uint32_t>({5}));
  auto cells = f.Cells(1, 5);
  EXPECT_EQ(cells.at("lgHeader_TimeOfDay").nValue, kStart + 85 * kSecond);
  EXPECT_EQ(cells.at("lgHeader_LastTm").nValue, 50 * kSecond);
  EXPECT_EQ(cells.at("lgHeader_Laps").nValue, 1);
  EXPECT_EQ(cells.at("lgHeader_LastPassingTimeline").strText, "Split");
  EXPECT_EQ(cells.at("lgHeader_PreviousGap").strText, "");

  // A passing at another timeline adds nothing.
  add(11, 1, 118, kFinish);
  EXPECT_EQ(f.Keys(1), std::vector<uint32_t>({5}));
  add(12, 1, 140, kSecondIntermediate);
  ASSERT_EQ(f.Keys(1), std::vector<uint32_t>({5, 11}));
  EXPECT_EQ(f.Cells(1, 11).at("lgHeader_PreviousGap").nValue, 57 * kSecond);

  // A full recalculation frees every lap row and tells every row changed: their passings are
  // the same, so nothing is added; the next passing at the split still finds the gap to the
  // view's last row (under the sanitizer: without reading a freed lap).
  f.m.FromDataManager(MSG_PASSING_MODIFIED, [](CMessage& msg) {
    msg.WriteInt(kRun);
    Passings same;
    same.push_back(Crossing(4, 1, kStart + 60 * kSecond));
    WritePassings(msg, same);
  });
  f.Pump();
  ASSERT_EQ(f.Keys(1), std::vector<uint32_t>({5, 11}));
  add(13, 2, 125, kFinish);
  add(14, 2, 150, kIntermediate);
  ASSERT_EQ(f.Keys(1), std::vector<uint32_t>({5, 11, 13}));
  EXPECT_EQ(f.Cells(1, 13).at("lgHeader_PreviousGap").nValue, 7 * kSecond);
  EXPECT_EQ(f.Cells(1, 13).at("lgHeader_TimeOfDay").nValue, kStart + 150 * kSecond);

  // A timeline nobody passes shows nothing.
  EXPECT_TRUE(f.readers[2].IsDefined());
  EXPECT_TRUE(f.Keys(2).empty());
}

}  // namespace
