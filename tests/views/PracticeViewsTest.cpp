// The practice views over a real practice table fed with passings: the rows and slots the
// consoles hold after each change, the kinds of the messages that carried them, and rows
// that leave with the table's practice rows.
#include "views/PracticeViews.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/IdText.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "model/BasePassing.h"
#include "results/PracticeTable.h"
#include "results/ResultSettings.h"
#include "views/ViewRegistry.h"
#include "views/ViewTestSupport.h"

namespace {

using viewtest::CViewReader;
using viewtest::CViewTestModule;
using viewtest::SRow;

constexpr int32_t kTimelineOne = 0x0101;
constexpr int64_t kStart = 10 * kOneHour;
constexpr int64_t kSecond = kOneSecond;

int64_t g_nNow = 0;

class CClock {
 public:
  explicit CClock(int64_t nNow) {
    g_nNow = nNow;
    STextEnvironment env;
    env.pfnServerTime = [] { return g_nNow; };
    SetTextEnvironment(&env);
  }
  ~CClock() {
    STextEnvironment env;
    SetTextEnvironment(&env);
  }
  void Set(int64_t nNow) { g_nNow = nNow; }
};

void Pass(CPracticeTable& table, uint32_t nTransponder, int64_t nTime) {
  CBasePassing passing;
  passing.SetTransponder(static_cast<int32_t>(nTransponder));
  passing.SetTimelineId(kTimelineOne);
  passing.SetTimeOfDay(nTime);
  CObjectVector<CBasePassing> list;
  list.Add(&passing);
  table.OnPassings(&list);
}

std::string TransponderText(uint32_t n) {
  char sz[32];
  FormatTransponder(sz, sizeof sz, n);
  return sz;
}

// The data with the module's timer subject.
class CPracticeData : public viewtest::CTestData {
 public:
  CTimerSubject* GetTimerSubject() override { return &m_timer; }
  CTimerSubject m_timer;
};

// A view opened through its registered factory on the table, with one console subscribed
// that has the definition and every row; later messages reach it through Deliver.
struct SOpenPractice {
  SOpenPractice(CPracticeTable* pTable, const char* pszName, const std::map<std::string, std::string>& options = {}) {
    SViewContext context;
    context.pModule = &module;
    context.pData = &data;
    context.pPracticeTable = pTable;
    for (const SViewRegistration& r : GetViewRegistrations())
      if (std::string(r.pszName) == pszName && r.factory) pView.reset(r.factory(context));
    EXPECT_TRUE(pView) << pszName;
    if (!pView) return;
    CParameters params;
    for (const auto& [k, v] : options) params.Set(k, v);
    pView->Open(params, pszName);
    CClient* pClient = pView->AddClient(CModuleAddress(0x30, 7, 9), 21);
    pView->SendDefinition(*pClient);
    pView->SendAll(*pClient);
    Deliver();
  }
  // The kinds (message ids) the console received since the last call.
  std::vector<uint16_t> Deliver() {
    std::vector<uint16_t> ids;
    for (auto& p : module.Take()) {
      reader.Apply(*p);
      ids.push_back(p->m_nId);
    }
    return ids;
  }
  const SRow* Row(uint32_t nKey) const {
    auto it = reader.Rows().find(nKey);
    return it == reader.Rows().end() ? nullptr : &it->second;
  }

  CViewTestModule module;
  CPracticeData data;
  std::unique_ptr<CBaseView> pView;
  CViewReader reader;
};

class PracticeViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetResultSettings(); }
  CClock clock{kStart};
  CPracticeTable table{nullptr, nullptr, nullptr, ""};
};

TEST_F(PracticeViewTest, TheConsoleFollowsEveryChangeOfTheTableWithItsKind) {
  SOpenPractice v(&table, "lgView_Practice");
  const viewtest::SDefinition& def = v.reader.Definition();
  ASSERT_EQ(def.columns.size(), 19u);
  EXPECT_EQ(def.groups, (std::vector<std::pair<uint8_t, std::string>>{{0, "lgLabel_General_Columns"}}));
  EXPECT_TRUE(v.reader.Rows().empty());

  // A new transponder: one added row; a known one: one modified row; another new one: added.
  struct {
    uint32_t nTransponder;
    int64_t nTime;
    uint16_t nId;
    uint32_t nLaps;
    int64_t nLastLap;
  } steps[] = {
      {12345, kStart, MSG_VIEW_ROWS_ADDED, 0, kNoTime},
      {12345, kStart + 30 * kSecond, MSG_VIEW_ROWS_MODIFIED, 1, 30 * kSecond},
      {23456, kStart + 31 * kSecond, MSG_VIEW_ROWS_ADDED, 0, kNoTime},
      {12345, kStart + 58 * kSecond, MSG_VIEW_ROWS_MODIFIED, 2, 28 * kSecond},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.nTime);
    clock.Set(s.nTime);
    Pass(table, s.nTransponder, s.nTime);
    ASSERT_EQ(v.Deliver(), std::vector<uint16_t>{s.nId});
    ASSERT_EQ(v.reader.Messages().back().rows.size(), 1u);
    EXPECT_EQ(v.reader.Messages().back().rows[0].nKey, s.nTransponder);
    const SRow* pRow = v.Row(s.nTransponder);
    ASSERT_TRUE(pRow);
    ASSERT_EQ(pRow->cells.size(), 19u);
    EXPECT_EQ(pRow->cells[7].strText, TransponderText(s.nTransponder));  // no nickname
    EXPECT_EQ(pRow->cells[8].nValue, s.nTransponder);
    EXPECT_EQ(pRow->cells[8].strText, TransponderText(s.nTransponder));
    EXPECT_EQ(pRow->cells[11].nValue, s.nLastLap);
    EXPECT_EQ(pRow->cells[14].nValue, s.nLaps);
    EXPECT_EQ(pRow->cells[16].nValue, s.nTime);
    EXPECT_EQ(pRow->cells[17].nValue, s.nTime);
  }
  EXPECT_EQ(v.reader.Rows().size(), 2u);
  const SRow* pRow = v.Row(12345);
  EXPECT_EQ(pRow->cells[10].nValue, 28 * kSecond);  // best
  EXPECT_EQ(pRow->cells[12].nValue, 30 * kSecond);  // the lap before the last
  EXPECT_EQ(pRow->cells[15].nValue, 58 * kSecond);  // total

  // 23456 goes silent past the timeout: the expiry takes its practice row, and the console
  // its row; the view never reads the deleted practice row again.
  clock.Set(kStart + 31 * kSecond + kOneHour + kSecond);
  table.ExpireRows();
  EXPECT_EQ(v.Deliver(), std::vector<uint16_t>{MSG_VIEW_ROWS_REMOVED});
  EXPECT_FALSE(v.Row(23456));
  EXPECT_TRUE(v.Row(12345));
  EXPECT_EQ(v.pView->GetRows().GetCount(), 1);
  // It comes back as a new row, and a second console gets exactly the view's rows.
  Pass(table, 23456, g_nNow);
  EXPECT_EQ(v.Deliver(), std::vector<uint16_t>{MSG_VIEW_ROWS_ADDED});
  EXPECT_EQ(v.Row(23456)->cells[14].nValue, 0);
  CClient* pOther = v.pView->AddClient(CModuleAddress(0x31, 7, 9), 22);
  v.pView->SendAll(*pOther);
  auto sent = v.module.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->m_nId, MSG_VIEW_ROWS);
}

TEST_F(PracticeViewTest, AViewOpenedOnAPractisingTableShowsItsRowsInCreationOrder) {
  Pass(table, 30000, kStart);
  Pass(table, 20000, kStart + kSecond);
  Pass(table, 30000, kStart + 40 * kSecond);
  SOpenPractice v(&table, "lgView_Practice");
  ASSERT_EQ(v.reader.Messages().size(), 1u);
  const auto& rows = v.reader.Messages()[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].nKey, 30000u);
  EXPECT_EQ(rows[1].nKey, 20000u);
  EXPECT_EQ(v.Row(30000)->cells[14].nValue, 1);
  // Opening sent nothing of its own besides what the console asked for.
  EXPECT_TRUE(v.Deliver().empty());
}

TEST_F(PracticeViewTest, ThePersonalBestDifference) {
  // Laps in seconds, then the last lap cell's attribute and the difference cell.
  struct {
    const char* what;
    std::vector<int> laps;
    uint8_t nLastAttribute;
    int64_t nDiff;
    uint8_t nDiffAttribute;
  } cases[] = {
      {"no lap", {}, 3, 0, 0},
      {"one lap", {30}, 3, 0, 0},
      {"slower than the best", {25, 30}, 0, 5 * kSecond, 0},
      {"a new best", {30, 25}, 3, -5 * kSecond, 5},
      {"a new best after a slower lap", {30, 25, 28, 24}, 3, -1 * kSecond, 5},
  };
  uint32_t nTransponder = 40000;
  SOpenPractice v(&table, "lgView_Practice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++nTransponder;
    int64_t nTime = kStart;
    Pass(table, nTransponder, nTime);
    for (int nLap : c.laps) Pass(table, nTransponder, nTime += nLap * kSecond);
    v.Deliver();
    const SRow* pRow = v.Row(nTransponder);
    ASSERT_TRUE(pRow);
    EXPECT_EQ(pRow->cells[11].nAttribute, c.nLastAttribute);
    EXPECT_EQ(pRow->cells[18].nType, kCellDiff);
    EXPECT_EQ(pRow->cells[18].nValue, c.nDiff);
    EXPECT_EQ(pRow->cells[18].nAttribute, c.nDiffAttribute);
  }
}

TEST_F(PracticeViewTest, AViewOutlivingItsTableKeepsItsRowsAndReadsNothingFreed) {
  auto pTable = std::make_unique<CPracticeTable>(nullptr, nullptr, nullptr, "");
  Pass(*pTable, 12345, kStart);
  SOpenPractice v(pTable.get(), "lgView_Practice");
  pTable.reset();
  CClient* pOther = v.pView->AddClient(CModuleAddress(0x31, 7, 9), 22);
  v.pView->SendAll(*pOther);
  EXPECT_EQ(v.module.Take().size(), 1u);
}

// The transponder each slot shows (0 for an empty slot), as the console has it.
std::vector<int64_t> SlotTransponders(const SOpenPractice& v) {
  std::vector<int64_t> out;
  for (const auto& [nKey, row] : v.reader.Rows()) out.push_back(row.cells.size() > 7 ? row.cells[7].nValue : -1);
  return out;
}

TEST_F(PracticeViewTest, TheTopViewsSlotCountComesFromRowcount) {
  const struct {
    const char* value;  // null: absent
    size_t nSlots;
  } cases[] = {{nullptr, 10}, {"0", 10}, {"1", 1}, {"2", 2}, {"100", 100}, {"101", 10},
               {"abc", 10},   {"-3", 10}, {"4294967298", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    std::map<std::string, std::string> options;
    if (c.value) options["rowcount"] = c.value;
    SOpenPractice v(&table, "lgView_PracticeTop", options);
    ASSERT_EQ(v.reader.Definition().columns.size(), 16u);
    ASSERT_EQ(v.reader.Rows().size(), c.nSlots);
    EXPECT_EQ(v.reader.Rows().begin()->first, 0u);
    EXPECT_EQ(v.reader.Rows().rbegin()->first, c.nSlots - 1);
    // An empty slot: empty texts, transponder 0 shown as "0", no times, 0 laps.
    const SRow& slot = v.reader.Rows().begin()->second;
    ASSERT_EQ(slot.cells.size(), 16u);
    EXPECT_EQ(slot.cells[7].strText, "0");
    EXPECT_EQ(slot.cells[9].nValue, kNoTime);
    EXPECT_EQ(slot.cells[13].nValue, 0);
  }
}

TEST_F(PracticeViewTest, TheTopViewShowsTheLatestPassersInFixedSlots) {
  // Practice rows held before the view opens are not placed.
  Pass(table, 90000, kStart - kSecond);
  SOpenPractice v(&table, "lgView_PracticeTop", {{"rowcount", "2"}});
  EXPECT_EQ(SlotTransponders(v), (std::vector<int64_t>{0, 0}));
  // Each passing reaches the console as exactly one modified slot: a newcomer takes a free
  // slot, else the slot of the transponder silent longest; a known one stays where it is.
  const struct {
    uint32_t nTransponder;
    uint32_t nSlot;
    std::vector<int64_t> slots;
  } steps[] = {
      {10001, 0, {10001, 0}},     {10002, 1, {10001, 10002}}, {10003, 0, {10003, 10002}},
      {10003, 0, {10003, 10002}}, {10001, 1, {10003, 10001}}, {90000, 0, {90000, 10001}},
  };
  int64_t nTime = kStart;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.nTransponder);
    nTime += 20 * kSecond;
    clock.Set(nTime);
    Pass(table, s.nTransponder, nTime);
    ASSERT_EQ(v.Deliver(), std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED});
    ASSERT_EQ(v.reader.Messages().back().rows.size(), 1u);
    EXPECT_EQ(v.reader.Messages().back().rows[0].nKey, s.nSlot);
    EXPECT_EQ(SlotTransponders(v), s.slots);
    EXPECT_EQ(v.Row(s.nSlot)->cells[15].nValue, nTime);
  }
  auto* pTop = static_cast<CPracticeTopView*>(v.pView.get());
  EXPECT_FALSE(pTop->FindSlot(10002));
  EXPECT_FALSE(pTop->FindSlot(10003));
  EXPECT_EQ(pTop->FindSlot(90000), pTop->FindRow(0));
  EXPECT_EQ(pTop->FindSlot(10001), pTop->FindRow(1));

  // Expiry takes 10001 (last passed at 100 s) and the slotless 10002 and 10003: only 10001's
  // slot empties (sent as modified) and is free for the next newcomer.
  clock.Set(kStart + 100 * kSecond + kOneHour + kSecond);
  table.ExpireRows();
  ASSERT_EQ(v.Deliver(), std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED});
  EXPECT_EQ(v.reader.Messages().back().rows.size(), 1u);
  EXPECT_EQ(SlotTransponders(v), (std::vector<int64_t>{90000, 0}));
  EXPECT_FALSE(pTop->FindSlot(10001));
  EXPECT_EQ(v.Row(1)->cells[13].nValue, 0);
  Pass(table, 10004, g_nNow);
  v.Deliver();
  EXPECT_EQ(SlotTransponders(v), (std::vector<int64_t>{90000, 10004}));
}

TEST_F(PracticeViewTest, OneChangeThatRemovesModifiesAndAddsSendsEachRowOnceInItsKind) {
  Pass(table, 10001, kStart);
  clock.Set(kStart + kOneHour);
  Pass(table, 10002, kStart + kOneHour);
  SOpenPractice v(&table, "lgView_Practice");
  SOpenPractice top(&table, "lgView_PracticeTop", {{"rowcount", "2"}});
  Pass(table, 10001, kStart + kOneHour + kSecond);
  Pass(table, 10002, kStart + kOneHour + 2 * kSecond);
  v.Deliver();
  top.Deliver();
  EXPECT_EQ(SlotTransponders(top), (std::vector<int64_t>{10001, 10002}));
  // 10001 falls silent past the timeout while 10002 is touched and 10003 arrives: the table
  // tells all three in one change, the removal first, so that a transponder leaving and
  // coming back in one change is removed before it is added again.
  clock.Set(kStart + 2 * kOneHour + 1500000);
  table.NewRow(10003);
  table.FindRow(10002);
  table.ExpireRows();
  EXPECT_EQ(v.Deliver(), (std::vector<uint16_t>{MSG_VIEW_ROWS_REMOVED, MSG_VIEW_ROWS_MODIFIED, MSG_VIEW_ROWS_ADDED}));
  const auto& messages = v.reader.Messages();
  ASSERT_GE(messages.size(), 3u);
  const uint32_t keys[] = {10001, 10002, 10003};
  for (size_t i = 0; i < 3; ++i) {
    const auto& rows = messages[messages.size() - 3 + i].rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].nKey, keys[i]);
  }
  EXPECT_FALSE(v.Row(10001));
  EXPECT_TRUE(v.Row(10002) && v.Row(10003));
  // The top view's slots stay: the emptied and the touched slot go out as modified.
  EXPECT_EQ(top.Deliver(), (std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED, MSG_VIEW_ROWS_MODIFIED}));
  EXPECT_EQ(SlotTransponders(top), (std::vector<int64_t>{0, 10002}));
}

TEST_F(PracticeViewTest, TheInfoViewSendsItsRowOnEveryChangeAndOncePerSecondFromTheTimer) {
  SOpenPractice v(&table, "lgView_PracticeInfo");
  const viewtest::SDefinition& def = v.reader.Definition();
  ASSERT_EQ(def.columns.size(), 4u);
  EXPECT_EQ(def.columns[0].m_nType, kCellRunningTime);
  ASSERT_EQ(v.reader.Rows().size(), 1u);
  EXPECT_EQ(v.Row(0)->cells[0].nValue, kStart);
  EXPECT_EQ(v.Row(0)->cells[0].nReference, kStart);
  EXPECT_EQ(v.Row(0)->cells[0].nDirection, 1);
  EXPECT_EQ(v.Row(0)->cells[2].nValue, kNoTime);
  EXPECT_EQ(v.Row(0)->cells[3].strText, "");

  // Every table change sends the row; timer ticks send it only in a new second.
  const struct {
    const char* what;
    int64_t nNow;
    uint32_t nPassing;  // 0: a timer tick
    size_t nMessages;
  } steps[] = {
      {"first tick", kStart + 100, 0, 1},
      {"same second", kStart + 900000, 0, 0},
      {"a passing", kStart + 950000, 10001, 1},
      {"a passing in the same second", kStart + 960000, 10002, 1},
      {"same second again", kStart + 970000, 0, 0},
      {"next second", kStart + kSecond, 0, 1},
      {"a lap", kStart + 31 * kSecond, 10001, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Set(s.nNow);
    if (s.nPassing)
      Pass(table, s.nPassing, s.nNow);
    else
      v.data.m_timer.Notify();
    const std::vector<uint16_t> ids = v.Deliver();
    ASSERT_EQ(ids.size(), s.nMessages);
    if (!s.nMessages) continue;
    EXPECT_EQ(ids[0], MSG_VIEW_ROWS_MODIFIED);
    EXPECT_EQ(v.Row(0)->cells[0].nReference, s.nNow);
  }
  EXPECT_EQ(v.Row(0)->cells[1].nValue, kStart + 31 * kSecond);
  EXPECT_EQ(v.Row(0)->cells[2].nValue, 31 * kSecond - 950000);
  EXPECT_EQ(v.Row(0)->cells[3].strText, TransponderText(10001));
}

}  // namespace
