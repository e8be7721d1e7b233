// The unrelated-transponder and sequencer views inside a Result Manager driven on the test's
// thread: a console opens them on a run whose table loads its riders and passings from the
// Data Manager stand-in, and reads what they send.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/DataViewService.h"
#include "views/ViewTestSupport.h"

using namespace tabletest;

namespace {

constexpr uint32_t kHandle = 7;
constexpr int32_t kPitLine = 3;
constexpr int32_t kBackStraight = 4;

struct SLine {
  int32_t nId;
  uint8_t nOrder;
  uint8_t nFlags;
  std::string strShortName;
};

// The table fixture's snapshot with the timelines given (none: an empty list).
std::function<void(CMessage&)> SnapshotWithLines(const std::vector<SLine>& lines, const SRunSetup& run) {
  return [lines, run](CMessage& b) {
    CMessage whole(MSG_ALL_DATA, CModuleAddress());
    SnapshotWithTimelines(STrackSetup(), run)(whole);
    whole.Rewind();
    // The fixture's layout up to the timeline count, then ours.
    for (int i = 0; i < 4; ++i) b.WriteUInt(whole.GetUInt());
    b.WriteUInt(whole.GetUInt());
    // A record's id comes before it and is not read with it.
    CBaseTrack track;
    track.SetId(static_cast<int32_t>(whole.GetUInt()));
    track.Serialize(whole, true);
    track.Serialize(b, false);
    const uint32_t nOld = whole.GetUInt();
    for (uint32_t i = 0; i < nOld; ++i) {
      CBaseTimeline skipped;
      whole.GetUInt();
      skipped.Serialize(whole, true);
    }
    b.WriteUInt(static_cast<uint32_t>(lines.size()));
    for (const SLine& l : lines) {
      CBaseTimeline timeline;
      timeline.SetId(l.nId);
      timeline.SetOrder(l.nOrder);
      timeline.SetFlags(l.nFlags);
      timeline.SetName("Line " + std::to_string(l.nId));
      timeline.SetShortName(l.strShortName);
      timeline.Serialize(b, false);
    }
    b.WriteBytes(whole.GetData() + whole.GetPosition(), whole.GetRemaining());
  };
}

std::unique_ptr<CBasePassing> Unknown(int32_t nId, uint32_t nTransponder, int64_t nTime, int32_t nTimeline) {
  auto p = Crossing(nId, -1, nTime, nTimeline);
  p->SetTransponder(static_cast<int32_t>(nTransponder));
  return p;
}

// A Result Manager with the real view service, a console subscribed, a run whose timelines
// are the given ones.
struct SFixture {
  SManager m{&CreateDataViewService};
  CModuleAddress console = Console(0);
  viewtest::CViewReader reader;

  explicit SFixture(const std::vector<SLine>& lines = {{kFinish, 0, 0x02, "F"}, {kIntermediate, 1, 0, "S"}}) {
    m.Bind();
    SRunSetup race;
    race.nFlags |= CBaseRun::kFlagStartFlag;
    m.FromDataManager(MSG_ALL_DATA, SnapshotWithLines(lines, race));
    m.Clear();
    m.Subscribe(console, 1);
    m.Clear();
  }
  CResultTable& Table() { return *static_cast<CResultTable*>(m.Data().FindRun(kRun)); }
  void Open(const char* pszName, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    m.Receive(console, MSG_VIEW_OPEN, [&](CMessage& msg) {
      msg.WriteString(pszName).WriteUInt(kHandle);
      CParameters params;
      params.Set("UniqueID", static_cast<uint32_t>(kRun));
      for (const auto& [k, v] : extra) params.Set(k, v);
      params.Serialize(msg, false);
    });
  }
  void Riders(std::vector<std::unique_ptr<CBaseCompetitor>> riders) {
    SendRiders(m, riders);
  }
  void Load(const Passings& passings) { SendPassings(m, passings); }
  void Add(const Passings& passings) { SendPassings(m, passings, MSG_PASSINGS_ADDED); }
  // What the view sent since the last call, applied to the console's copy; the message ids.
  std::vector<uint16_t> Pump() {
    std::vector<uint16_t> ids;
    for (const rmtest::SSeen& s : m.SentTo(console)) {
      if (s.nId != MSG_VIEW_OPEN && (s.nId < MSG_VIEW_ROWS || s.nId > MSG_VIEW_ROWS_REMOVED)) continue;
      reader.Apply(s.nId, s.payload.data(), s.payload.size());
      ids.push_back(s.nId);
    }
    m.Clear();
    return ids;
  }
  const viewtest::SRow& Row(uint32_t nKey) const { return reader.Rows().at(nKey); }
};

Passings Of(std::vector<std::unique_ptr<CBasePassing>> items) { return items; }

// One row per transponder: its text, last time, count and the last timeline's name.
std::tuple<std::string, int64_t, int64_t, std::string> TxRow(const SFixture& f, uint32_t nNumber) {
  const viewtest::SRow& r = f.Row(nNumber);
  return {r.cells.at(0).strText, r.cells.at(1).nValue, r.cells.at(2).nValue, r.cells.at(3).strText};
}

TEST(UnrelatedTxView, TransponderRowsFollowTheRunsPassings) {
  SFixture f;
  f.Open("lgView_UnrelatedTx");
  f.Riders({});
  Passings passings;
  passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  passings.push_back(Unknown(2, 4711, kStart + 10 * kSecond, kIntermediate));
  passings.push_back(Unknown(3, 4711, kStart + 70 * kSecond, kIntermediate));
  passings.push_back(Unknown(4, 5000, kStart + 80 * kSecond, 55));
  f.Load(passings);
  // The passings in: the complete set, ascending numbers.
  EXPECT_EQ(f.Pump(), (std::vector<uint16_t>{MSG_VIEW_OPEN, MSG_VIEW_ROWS}));
  ASSERT_EQ(f.reader.Definition().columns.size(), 4u);
  EXPECT_EQ(f.reader.Messages().back().rows.size(), 2u);
  EXPECT_EQ(TxRow(f, 4711), std::make_tuple(std::string("4711"), kStart + 70 * kSecond, int64_t{2}, std::string("Line 2")));
  // A timeline the track does not have.
  EXPECT_EQ(std::get<3>(TxRow(f, 5000)), "??");

  // A translation shows at the next passing of the transponder.
  f.m.FromDataManager(MSG_TX_TRANSLATION_ADDED, [](CMessage& m) { m.WriteInt(4711).WriteString("T47"); });
  EXPECT_TRUE(f.Pump().empty());
  f.Add(Of([] {
    Passings p;
    p.push_back(Unknown(5, 4711, kStart + 90 * kSecond, kFinish));
    return p;
  }()));
  EXPECT_EQ(f.Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED});
  EXPECT_EQ(TxRow(f, 4711), std::make_tuple(std::string("T47"), kStart + 90 * kSecond, int64_t{3}, std::string("Line 1")));

  // A new transponder is added; a view opened now gets both from its own rows.
  f.Add(Of([] {
    Passings p;
    p.push_back(Unknown(6, 6000, kStart + 95 * kSecond, kFinish));
    return p;
  }()));
  EXPECT_EQ(f.Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_ADDED});
  EXPECT_EQ(f.reader.Rows().size(), 3u);
}

// The table's whole-set notifications (after every full recalculation) send the complete set:
// a transponder that now belongs to a competitor is gone, the others remain; rows keep copies
// of the deleted records.
TEST(UnrelatedTxView, AFullRecalculationSendsTheWholeSetWithoutTheTransponderThatLeft) {
  SFixture f;
  f.Open("lgView_UnrelatedTx");
  f.Riders({});
  Passings passings;
  passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  passings.push_back(Unknown(2, 4711, kStart + 10 * kSecond, kFinish));
  passings.push_back(Unknown(3, 5000, kStart + 20 * kSecond, kFinish));
  f.Load(passings);
  f.Pump();
  ASSERT_EQ(f.reader.Rows().size(), 2u);
  // The passing of 4711 now belongs to rider 1: the table recalculates the run.
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 4711));
  f.Riders(std::move(riders));
  f.m.FromDataManager(MSG_PASSING_MODIFIED, [](CMessage& msg) {
    msg.WriteInt(kRun);
    Passings changed;
    changed.push_back(Crossing(2, 1, kStart + 10 * kSecond, kFinish));
    changed[0]->SetTransponder(4711);
    WritePassings(msg, changed);
  });
  for (int i = 0; i < 30 && f.reader.Rows().size() != 1; ++i) {
    f.m.Module().OnTimer();
    f.Pump();
  }
  ASSERT_EQ(f.reader.Rows().size(), 1u);
  EXPECT_EQ(f.reader.Rows().begin()->first, 5000u);
  EXPECT_EQ(f.reader.Messages().back().nId, MSG_VIEW_ROWS);
  EXPECT_EQ(std::get<2>(TxRow(f, 5000)), 1);
}

// --- the sequencer ------------------------------------------------------------------------------

TEST(SequencerView, TimelineColumnsAndMarks) {
  struct {
    const char* pszWhat;
    std::vector<SLine> lines;
    size_t nColumns;
  } cases[] = {
      {"three track timelines and a pit timeline", {{kFinish, 0, 0x02, "F"}, {kIntermediate, 1, 0, "S"},
                                                    {kBackStraight, 2, 0, std::string(32, 'x')}, {kPitLine, 3, 0x04, "P"}}, 10},
      {"no timelines", {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    SFixture f(c.lines);
    f.Open("lgView_Sequencer", {{"NamesInUppercase", "1"}});
    std::vector<std::unique_ptr<CBaseCompetitor>> riders;
    riders.push_back(Rider(1, 1, 1001));
    f.Riders(std::move(riders));
    Passings passings;
    passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
    passings.push_back(Crossing(2, 1, kStart + 60 * kSecond, kFinish));
    f.Load(passings);
    f.Pump();
    ASSERT_EQ(f.reader.Definition().columns.size(), c.nColumns);
    const viewtest::SRow& row = f.Row(1);
    ASSERT_EQ(row.cells.size(), c.nColumns);
    // The competitor texts carry 16 and keep their case.
    EXPECT_EQ(row.cells[4].strText, "Rider 1");
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(row.cells[i].nAttribute, 16) << i;
    if (c.nColumns == 10) {
      const auto& columns = f.reader.Definition().columns;
      EXPECT_EQ(columns[6].m_sKey, "Timeline0");
      EXPECT_EQ(columns[6].m_sCaption, "F");
      EXPECT_EQ(columns[9].m_sKey, "Timeline3");
      EXPECT_EQ(columns[9].m_sCaption, "P");
      // A short name of 32 characters leaves the caption to the console.
      EXPECT_NE(columns[8].m_sCaption, std::string(32, 'x'));
      CResultRow* pRow = f.Table().FindRow(1);
      ASSERT_TRUE(pRow);
      std::vector<int64_t> expected;
      for (uint8_t n : pRow->GetTrackMarks()) expected.push_back(n);
      for (uint8_t n : pRow->GetPitMarks()) expected.push_back(n);
      expected.resize(4, 0);
      std::vector<int64_t> marks;
      for (size_t i = 6; i < 10; ++i) marks.push_back(row.cells[i].nValue);
      EXPECT_EQ(marks, expected);
    }
  }
}

TEST(SequencerView, RowsGoInPositionOrderWithTheUnplacedLast) {
  SFixture f;
  f.Open("lgView_Sequencer");
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  for (int32_t nId : {1, 2, 3, 4}) riders.push_back(Rider(nId, 1, 1000 + nId));
  riders[0]->SetFlags(1);  // hidden: no position
  f.Riders(std::move(riders));
  Passings passings;
  passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  passings.push_back(Crossing(2, 3, kStart + 58 * kSecond));
  passings.push_back(Crossing(3, 2, kStart + 60 * kSecond));
  passings.push_back(Crossing(4, 1, kStart + 61 * kSecond));
  passings.push_back(Crossing(5, 3, kStart + 118 * kSecond));
  f.Load(passings);
  f.Pump();
  ASSERT_FALSE(f.reader.Messages().empty());
  const viewtest::SRowsMessage& all = f.reader.Messages().back();
  ASSERT_EQ(all.nId, MSG_VIEW_ROWS);
  std::vector<std::pair<uint16_t, uint32_t>> sent;
  for (const viewtest::SRow& r : all.rows) sent.emplace_back(r.nPosition, r.nKey);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.back(), std::make_pair(uint16_t{0xFFFF}, uint32_t{1}));
  EXPECT_EQ(sent.front().second, 3u);
  for (const viewtest::SRow& r : all.rows) EXPECT_EQ(r.cells[0].nValue, r.nPosition);
}

TEST(TimekeeperViews, ARunThatNamesNoTableGivesNoColumns) {
  SFixture f;
  for (const char* pszName : {"lgView_UnrelatedTx", "lgView_Sequencer"}) {
    SCOPED_TRACE(pszName);
    f.m.Receive(f.console, MSG_VIEW_OPEN, [&](CMessage& msg) {
      msg.WriteString(pszName).WriteUInt(9);
      CParameters params;
      params.Set("UniqueID", static_cast<uint32_t>(0x40000077));
      params.Serialize(msg, false);
    });
    viewtest::CViewReader reader;
    for (const rmtest::SSeen& s : f.m.SentTo(f.console)) reader.Apply(s.nId, s.payload.data(), s.payload.size());
    f.m.Clear();
    EXPECT_TRUE(reader.IsDefined());
    EXPECT_TRUE(reader.Definition().columns.empty());
    EXPECT_TRUE(reader.Messages().empty());
  }
}

}  // namespace
