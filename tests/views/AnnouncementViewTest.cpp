// The announcement views over a real data client: which announcements each mode shows, their
// cells and marks, the timer, and what a console holds after changes and reloads.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"
#include "model/BaseAnnouncementContainer.h"
#include "views/AnnouncementView.h"
#include "views/LiveViewTestSupport.h"
#include "views/ViewLocale.h"

namespace liveview {
namespace {

// Drives announcement views through a live data client: a test opens views on a run or merge,
// delivers server messages to the client, and pumps each view to get the ids of the messages its
// console received. Cells and keys are then read from the console's side. The clock is a global
// that the tests move by hand, so the one-minute mark can be checked to the microsecond. A view
// opened before the announcements load must be pumped before its rows can be read, while one
// opened afterwards has them at once.
constexpr int32_t kHeat = 0x40000001;
constexpr int32_t kOmnium = 0x20000001;
constexpr int64_t kNow = 1700000000000000LL;  // 14 Nov 2023, 22:13:20 (as UTC)

// SetUp puts this back to kNow, so a test that moves the clock does not shift the next one.
int64_t g_nNow = kNow;
int64_t TestNow() { return g_nNow; }

// The program clock is the test's from set-up on, and the date texts use the C locale.
class AnnouncementViewTest : public testing::Test {
 protected:
  void SetUp() override {
    g_nNow = kNow;
    STextEnvironment environment;
    environment.pfnServerTime = &TestNow;
    SetTextEnvironment(&environment);
    CViewLocale::SetInstance(&m_locale);
  }
  // Both settings are global to the program, and m_locale dies with the fixture, so they have to
  // be cleared here.
  void TearDown() override {
    SetTextEnvironment(nullptr);
    CViewLocale::SetInstance(nullptr);
  }
  CViewLocale m_locale{"C"};
};

struct SNote {
  int32_t nId;
  uint8_t nKind;
  int64_t nTime;
  std::string strText;
};

// Goes through the model's own Serialize, so the bytes have the layout the client reads back.
void WriteNote(CZBBuffer& b, const SNote& n) {
  CBaseAnnouncement a;
  a.SetId(n.nId);
  a.SetKind(n.nKind);
  a.SetTimestamp(n.nTime);
  a.SetText(n.strText);
  a.Serialize(b, false);
}

SSnapshot Fixture() {
  SSnapshot s;
  s.runs = {RunRecord(kHeat, "Heat", CBaseRun::kFlagAlways)};
  std::shared_ptr<CBaseMerge> pMerge = Merge(kOmnium, "Omnium");
  s.merges = {pMerge};
  return s;
}

// The run's subscription reply with these announcements (no competitors, no categories).
void ReplyForRun(SLive& live, const std::vector<SNote>& notes) {
  // The fields are read by position, so the count has to match the notes that follow it.
  live.DeliverTo(MSG_RUN_SUBSCRIBE, kHeat, [&](CMessage& m) {
    m.WriteUInt(0);
    m.WriteUInt(static_cast<uint32_t>(notes.size()));
    for (const SNote& n : notes) WriteNote(m, n);
    m.WriteUInt(0);
  });
}

// The parameters are taken by value so that the owner's id can be added to the case's own; the
// mode is passed on separately.
std::unique_ptr<SOpenView> OpenMode(SLive& live, const char* pszName, uint8_t nMode, uint32_t nOwner,
                                    std::vector<std::pair<std::string, std::string>> params = {}) {
  params.emplace_back("UniqueID", std::to_string(nOwner));
  return live.Open<CAnnouncementView>(pszName, Params(params), nMode);
}

std::vector<uint32_t> Keys(const SOpenView& v) { return v.ConsoleKeys(); }
// The key must be one the console holds, since the row pointer is used unchecked.
const SCell& CellOf(const SOpenView& v, uint32_t nKey, size_t nCell) { return v.Row(nKey)->cells.at(nCell); }

TEST_F(AnnouncementViewTest, EachModeShowsItsKindsWithTheirCells) {
  SLive live(Fixture());
  // A view shows the kinds that share a bit with its mode: kind 0x05 & mode 2 is 0, so note 5 is
  // missing from race control, and kind 0x00 matches not even 255. The shown notes are an hour
  // old, far past the minute in which a new one is marked, so all attributes are expected to be 0.
  const std::vector<SNote> notes = {{1, 0x01, kNow - 3600000000LL, "Protest"},
                                    {2, 0x02, kNow - 3600000000LL, "Yellow flag"},
                                    {3, 0x03, kNow - 3600000000LL, "Both"},
                                    {4, 0x00, kNow, "Nobody's"},
                                    {5, 0x05, kNow - 3600000000LL, "Undated"}};
  std::unique_ptr<SOpenView> all = OpenMode(live, "lgView_Announcements", 255, kHeat);
  EXPECT_TRUE(Keys(*all).empty());
  ReplyForRun(live, notes);
  // The announcements the run loaded arrive as the complete set.
  EXPECT_EQ(all->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS});
  // The other two follow a run whose announcements are there already.
  std::unique_ptr<SOpenView> control = OpenMode(live, "lgView_RaceControlMessages", 2, kHeat);
  std::unique_ptr<SOpenView> official = OpenMode(live, "lgView_OfficialMessage", 1, kHeat);
  EXPECT_EQ(Keys(*all), (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(Keys(*control), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(Keys(*official), (std::vector<uint32_t>{1, 3, 5}));

  const CLanguages& languages = CLanguages::GetInstance();
  // With both kind bits set the type text is the official one, while the priority 3 follows bit 1
  // alone: note 3 shows both.
  struct {
    uint32_t nKey;
    std::string strType;
    int64_t nPriority;
    bool bDated;
  } rows[] = {{1, languages.Translate("lgLabel_Official"), 0, true},
              {2, languages.Translate("lgLabel_RaceControl"), 3, true},
              {3, languages.Translate("lgLabel_Official"), 3, true},
              {5, languages.Translate("lgLabel_Official"), 0, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.nKey);
    const SRow& row = *all->Row(r.nKey);
    ASSERT_EQ(row.cells.size(), 6u);
    EXPECT_EQ(row.cells[0].nValue, r.nKey);
    EXPECT_EQ(row.cells[3].strText, r.strType);
    EXPECT_EQ(row.cells[5].nValue, r.nPriority);
    // Bit 2 leaves both texts empty; the values keep the time.
    EXPECT_EQ(row.cells[1].nValue, kNow - 3600000000LL);
    EXPECT_EQ(row.cells[2].nValue, kNow - 3600000000LL);
    EXPECT_EQ(row.cells[1].strText.empty(), !r.bDated);
    EXPECT_EQ(row.cells[2].strText.empty(), !r.bDated);
    EXPECT_EQ(row.nLabel, 0u);
    for (const SCell& c : row.cells) EXPECT_EQ(c.nAttribute, 0);
  }
  // Every rows message carries one label: 0, the title (the reader checks it is written twice).
  for (const SOpenView* v : {all.get(), control.get(), official.get()})
    for (const auto& m : v->reader.Messages()) {
      ASSERT_EQ(m.labels.size(), 1u);
      EXPECT_EQ(std::get<0>(m.labels[0]), 0);
      EXPECT_EQ(std::get<1>(m.labels[0]), languages.Translate("lgTitle_Announcements"));
    }
}

TEST_F(AnnouncementViewTest, AKindChangeMovesTheRowBetweenViews) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> all = OpenMode(live, "lgView_Announcements", 255, kHeat);
  ReplyForRun(live, {{7, 0x01, kNow - 3600000000LL, "Protest"}});
  std::unique_ptr<SOpenView> control = OpenMode(live, "lgView_RaceControlMessages", 2, kHeat);
  std::unique_ptr<SOpenView> official = OpenMode(live, "lgView_OfficialMessage", 1, kHeat);
  // Takes the rows of the first load out of the way, so that the next pump returns the
  // modification alone.
  all->Pump();
  // The kind goes from 0x01 to 0x02: the official view loses the row, race control gains it, and
  // mode 255 matches both kinds and sees only a modification.
  live.DeliverTo(MSG_ANNOUNCEMENT_MODIFIED, kHeat,
                 [](CMessage& m) { WriteNote(m, {7, 0x02, kNow - 3600000000LL, "Protest"}); });
  EXPECT_EQ(official->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_REMOVED});
  EXPECT_EQ(control->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_ADDED});
  EXPECT_EQ(all->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED});
  EXPECT_TRUE(Keys(*official).empty());
  EXPECT_EQ(Keys(*control), std::vector<uint32_t>{7});
  // The view must have dropped the row itself, not just told the console to.
  EXPECT_EQ(official->pView->GetRows().GetCount(), 0);
  // A removal reaches the view that shows it.
  live.DeliverTo(MSG_ANNOUNCEMENT_REMOVED, kHeat, [](CMessage& m) { m.WriteInt(7); });
  EXPECT_EQ(control->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_REMOVED});
  // The official view lost row 7 with the kind change, so the removal gives it nothing to send.
  EXPECT_TRUE(official->Pump().empty());
  EXPECT_TRUE(Keys(*control).empty());
}

TEST_F(AnnouncementViewTest, ANewAnnouncementIsMarkedForAMinuteAndTheTimerSendsItOnceUnmarked) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> v = OpenMode(live, "lgView_Announcements", 255, kHeat);
  ReplyForRun(live, {});
  v->Pump();
  live.DeliverTo(MSG_ANNOUNCEMENT_ADDED, kHeat, [](CMessage& m) { WriteNote(m, {9, 0x02, kNow, "Go"}); });
  EXPECT_EQ(v->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS_ADDED});
  EXPECT_EQ(CellOf(*v, 9, 0).nAttribute, 0);
  // Cell 0, which holds the id, is never marked; the other five are.
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(CellOf(*v, 9, i).nAttribute, 4) << i;
  // The clock has to move before the notification, because the view compares against the current
  // time when it is told.
  auto tick = [&](int64_t nAt) {
    g_nNow = nAt;
    static_cast<CTimerSubject&>(live.client.data).Notify();
    return v->Pump();
  };
  EXPECT_TRUE(tick(kNow + 1000000).empty());
  EXPECT_TRUE(tick(kNow + 59999999).empty());
  // The mark ends at exactly 60 s: one microsecond earlier nothing is sent. After this one message
  // the row is settled, and later ticks stay silent.
  EXPECT_EQ(tick(kNow + 60000000), std::vector<uint16_t>{MSG_VIEW_ROWS_MODIFIED});
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(CellOf(*v, 9, i).nAttribute, 0) << i;
  EXPECT_TRUE(tick(kNow + 60500000).empty());
  EXPECT_TRUE(tick(kNow + 61000000).empty());
}

TEST_F(AnnouncementViewTest, DatesInTheUserLocaleOrFixedDigits) {
  SLive live(Fixture());
  const int64_t nTime = kNow - 3600000000LL;
  std::unique_ptr<SOpenView> user = OpenMode(live, "lgView_Announcements", 255, kHeat);
  ReplyForRun(live, {{1, 0x01, nTime, "Protest"}});
  std::unique_ptr<SOpenView> fixed = OpenMode(live, "lgView_Announcements", 255, kHeat, {{"UseDutchLocale", "1"}});
  user->Pump();
  // The expected texts go through localtime_r as well, so the test holds in whatever time zone it
  // runs.
  const time_t t = static_cast<time_t>(nTime / 1000000);
  struct tm broken;
  localtime_r(&t, &broken);
  char szDay[16], szMonth[16], szTime[16];
  strftime(szDay, sizeof szDay, "%d-%m-%Y", &broken);
  strftime(szMonth, sizeof szMonth, "%m/%d/%y", &broken);
  strftime(szTime, sizeof szTime, "%H:%M:%S", &broken);
  // In the C locale the date reads month first with a two-digit year, such as 11/14/23, where the
  // fixed form gives 14-11-2023.
  EXPECT_EQ(CellOf(*user, 1, 1).strText, szMonth);
  EXPECT_EQ(CellOf(*user, 1, 2).strText, szTime);
  EXPECT_EQ(CellOf(*fixed, 1, 1).strText, szDay);
  EXPECT_FALSE(CellOf(*fixed, 1, 2).strText.empty());
}

// A reload of the run's announcements sends the whole set, which is what the run holds then;
// when the run goes, its rows go with it, and later ticks touch nothing (ASan).
TEST_F(AnnouncementViewTest, AReloadSendsTheWholeSetAndARunThatGoesTakesItsRows) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> v = OpenMode(live, "lgView_Announcements", 255, kHeat);
  ReplyForRun(live, {{1, 0x01, kNow, "Protest"}, {2, 0x02, kNow, "Flag"}});
  v->Pump();
  live.DeliverTo(MSG_ANNOUNCEMENT_MODIFIED, kHeat, [](CMessage& m) { WriteNote(m, {2, 0x02, kNow, "Red flag"}); });
  v->Pump();
  // Note 1 is absent from the second reply and note 3 is new. The view answers with one complete
  // set, not with separate removals and additions.
  ReplyForRun(live, {{2, 0x02, kNow, "Red flag"}, {3, 0x01, kNow, "Result"}});
  EXPECT_EQ(v->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS});
  std::vector<uint32_t> held;
  for (const auto& entry : live.client.data.FindRun(kHeat)->GetAnnouncementContainer()->GetAnnouncements())
    held.push_back(entry.first);
  EXPECT_EQ(Keys(*v), held);
  EXPECT_TRUE(v->Row(3));

  live.Deliver(MSG_RUN_LIST, [](CMessage& m) { m.WriteInt(0); });
  // The rows go by way of an empty complete set, not a removal message.
  EXPECT_EQ(v->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS});
  EXPECT_TRUE(Keys(*v).empty());
  // Two minutes on, the mark of a note stamped kNow would have run out, so a row left behind would
  // be due for sending here.
  g_nNow = kNow + 120000000;
  static_cast<CTimerSubject&>(live.client.data).Notify();
  EXPECT_TRUE(v->Pump().empty());
}

TEST_F(AnnouncementViewTest, AMergesAnnouncementsAndIdsThatNameNothing) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> first = OpenMode(live, "lgView_Announcements", 255, kOmnium);
  // The body is laid out as in ReplyForRun, with a single note between the two zeros.
  live.DeliverTo(MSG_MERGE_SUBSCRIBE, kOmnium, [](CMessage& m) {
    m.WriteUInt(0);
    m.WriteUInt(1);
    WriteNote(m, {4, 0x01, kNow, "Merged"});
    m.WriteUInt(0);
  });
  std::unique_ptr<SOpenView> v = OpenMode(live, "lgView_OfficialMessage", 1, kOmnium);
  EXPECT_EQ(Keys(*v), std::vector<uint32_t>{4});
  // 0x40000009 and 0x20000009 are numbered like the fixture's run and merge but are not in it.
  // Such a view still opens, with no columns and no rows.
  for (uint32_t nId : {0u, 0x40000009u, 0x20000009u, 0x80000001u}) {
    SCOPED_TRACE(nId);
    std::unique_ptr<SOpenView> none = OpenMode(live, "lgView_Announcements", 255, nId);
    EXPECT_TRUE(none->reader.Definition().columns.empty());
    EXPECT_TRUE(Keys(*none).empty());
  }
}

}  // namespace
}  // namespace liveview
