// Views as observers of the data model: a full reload of the data client reaches a view as
// kind 0 without an object and the view rebuilds; one view watches two subjects of one kind and
// tells them apart; a deleted view is never called again, and a view outlives a subject.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dataclient/DataTestSupport.h"
#include "model/Subjects.h"
#include "views/BaseStandIns.h"
#include "views/ViewTestSupport.h"

using namespace viewtest;

namespace {

const CModuleAddress kConsole(0x30, 77, 0x0A0B);

// A row per track of the data client.
class CTrackRow : public CBaseViewRow {
 public:
  CTrackRow(uint32_t nKey, std::string strName) : CBaseViewRow(nKey), m_strName(std::move(strName)) {}
  void Fill(CViewData*) override {
    Clear();
    AddStringCell(m_strName);
  }
  std::string m_strName;
};

class CObservingView : public CBaseView, public CTracksObserver, public CCategoriesObserver {
 public:
  CObservingView(CBaseModule* pModule, CData* pClient, std::vector<std::string>& log, std::string strName)
      : CBaseView(pModule, nullptr), m_pClient(pClient), m_log(log), m_strName(std::move(strName)) {}
  void Generate() override { AddColumn(kCellText, "lgHeader_Name", 100, 0, true, false); }

  // Kind 0 says the whole list was read again and names no track: every row is rebuilt.
  void OnNotify(int32_t nKind, CBaseTrack* pTrack, int64_t nTag) override {
    m_log.push_back(m_strName + " tracks " + std::to_string(nKind) + " " + (pTrack ? std::to_string(pTrack->GetId()) : "-") +
                    " " + std::to_string(nTag));
    if (nKind != kChangeAll || !m_pClient) return;
    DeleteAllRows();
    for (CTrack* p = m_pClient->GetFirstTrack(); p; p = m_pClient->GetNextTrack()) {
      auto* pRow = new CTrackRow(static_cast<uint32_t>(p->GetId()), p->GetName());
      pRow->Fill(nullptr);
      AddRow(pRow);
    }
    BroadcastRows(kChangeAll, GetRows());
  }
  void OnNotify(int32_t nKind, CCategoriesSubject* pSubject, int64_t nTag) override {
    m_log.push_back(m_strName + " categories " + std::to_string(nKind) + " " + Of(pSubject) + " " + std::to_string(nTag));
  }
  void OnSubjectRemoved(CCategoriesSubject* pSubject) override { m_log.push_back(m_strName + " gone " + Of(pSubject)); }

  // Whose categories: the run's or the event's.
  std::string Of(CCategoriesSubject* pSubject) const {
    if (pSubject == m_pRun) return "run";
    if (pSubject == m_pEvent) return "event";
    return "?";
  }

  CData* m_pClient;
  std::vector<std::string>& m_log;
  std::string m_strName;
  CCategoriesSubject* m_pRun = nullptr;
  CCategoriesSubject* m_pEvent = nullptr;
};

TEST(ViewObserversTest, AFullReloadComesWithoutATrackAndTheViewRebuildsItsRows) {
  datactest::SClient client;
  client.Bind(datactest::kFar);
  CViewTestModule module;
  std::vector<std::string> log;
  CObservingView view(&module, &client.data, log, "view");
  view.Open(CParameters(), "lgcycleView_Courses");
  view.CTracksObserver::Attach(&client.data);
  CViewReader reader;
  CClient* pSubscription = view.AddClient(kConsole, 4);
  view.SendDefinition(*pSubscription);
  view.SendAll(*pSubscription);

  datactest::SSnapshot s;
  s.tracks.push_back(datactest::Track(1, "Velodrome"));
  s.tracks.push_back(datactest::Track(2, "Road"));
  client.Deliver(datactest::kFar, MSG_ALL_DATA, datactest::Snapshot(s), 7);
  EXPECT_EQ(log, (std::vector<std::string>{"view tracks 0 - 7"}));
  for (auto& p : module.Take()) reader.Apply(*p);
  ASSERT_EQ(reader.Rows().size(), 2u);
  EXPECT_EQ(reader.Rows().at(2).cells[0].strText, "Road");
}

TEST(ViewObserversTest, TwoSubjectsOfOneKindEachNameThemselves) {
  CViewTestModule module;
  std::vector<std::string> log;
  CTestRun run;
  CTestEvent event;
  auto pFirst = std::make_unique<CObservingView>(&module, nullptr, log, "first");
  CObservingView second(&module, nullptr, log, "second");
  for (CObservingView* pView : {pFirst.get(), &second}) {
    pView->m_pRun = &run;
    pView->m_pEvent = &event;
    pView->CCategoriesObserver::Attach(&run);
    pView->CCategoriesObserver::Attach(&event);
  }
  second.CCategoriesObserver::Attach(&run);  // attaching again links once

  run.CCategoriesSubject::Notify(kChangeAdded, 5);
  event.CCategoriesSubject::Notify(kChangeModified, 6);
  // The view attached last hears first.
  EXPECT_EQ(log, (std::vector<std::string>{"second categories 1 run 5", "first categories 1 run 5",
                                           "second categories 2 event 6", "first categories 2 event 6"}));

  // A deleted view is never called again; the other still is.
  log.clear();
  pFirst.reset();
  EXPECT_EQ(run.CCategoriesSubject::GetObserverCount(), 1);
  run.CCategoriesSubject::Notify(kChangeRemoved, 8);
  EXPECT_EQ(log, (std::vector<std::string>{"second categories 3 run 8"}));

  // A subject that goes first tells the view, which keeps the other subject.
  log.clear();
  {
    CTestEvent shortLived;
    second.m_pEvent = &shortLived;
    second.CCategoriesObserver::Attach(&shortLived);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"second gone event"}));
  EXPECT_EQ(second.CCategoriesObserver::GetSubjectCount(), 2);
}

}  // namespace
