// The data views end to end: a real Data Manager (its lists in a temporary data folder), the Result Manager with its
// view service, a data client of the Data Manager that follows the same objects, and a console
// that opens views at module 5 and changes the data through it. After every change the
// console's copy of each view shows what the data client holds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dataclient/DataKernelTestSupport.h"
#include "dataclient/MirrorTestSupport.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "results/ResultManager.h"
#include "views/DataViewService.h"
#include "views/LiveViewTestSupport.h"
#include "views/ViewConsoleKernelSupport.h"
#include "views/ViewTestSupport.h"

namespace {

using viewconsole::CellText;
using viewconsole::Has;
using viewconsole::RowSummary;
using viewconsole::Summary;
using viewtest::SRow;

// Adds nothing to the base fixture; the name just groups the tests. Each test sends a change as
// the console and then calls ViewMatches with a condition that the new state meets, before it
// looks up ids or sends a change that builds on it.
class DataViewsKernelTest : public viewconsole::ViewConsoleKernelTest {};

TEST_F(DataViewsKernelTest, EventsAndTranslationsChangedByAConsoleShowAsTheDataClientHoldsThem) {
  Open("lgView_Events", 1, CParameters());
  Open("lgView_TxTranslations", 2, CParameters());
  // The row summary and the client summary must build the same text for the same object, here name
  // and short name, as in "Spring Cup/Spr".
  const RowSummary eventRow = [](const SRow& r) { return CellText(r, 3) + "/" + CellText(r, 4); };
  const RowSummary translationRow = [](const SRow& r) { return CellText(r, 0); };
  // Events with flag bit 0 set are left out, because a deleted event stays an object with a flag
  // while its row goes. Ids are cast to unsigned to serve as row keys.
  auto events = [](CData& d) {
    Summary s;
    for (const auto& e : d.GetEvents())
      if (!(e.second->GetFlags() & 1)) s[static_cast<uint32_t>(e.first)] = e.second->GetName() + "/" + e.second->GetShortName();
    return s;
  };
  auto translations = [](CData& d) {
    Summary s;
    for (const auto& t : d.GetTxTranslations()) s[static_cast<uint32_t>(t.first)] = t.second->GetShortNr();
    return s;
  };
  // Turns a Has condition round, to wait for a text to disappear. The inner condition is captured
  // by value, so it outlives this call.
  auto hasNot = [](const std::string& strText) { return [f = Has(strText)](const Summary& s) { return !f(s); }; };

  // Id 0 adds an event and a real id modifies that one. The whole event is serialized each time,
  // so a modification has to repeat the fields it keeps.
  auto event = [](int32_t nId, const std::string& strName, uint8_t nFlags) {
    return [=](CMessage& m) {
      auto p = datactest::Event(nId, strName);
      p->SetShortName(strName.substr(0, 3));
      p->SetFlags(nFlags);
      p->Serialize(m, false);
    };
  };
  ConsoleSends(MSG_EVENT_ADDED, event(0, "Spring Cup", 0));
  ASSERT_TRUE(ViewMatches(1, eventRow, events, Has("Spring Cup")));
  // The event was sent with id 0, so its real id has to be read back by name before it can be
  // modified.
  const int32_t nCup = OnClient<int32_t>([](CData& d) {
    for (const auto& e : d.GetEvents())
      if (e.second->GetName() == "Spring Cup") return e.first;
    return 0;
  });
  ConsoleSends(MSG_EVENT_ADDED, event(0, "Autumn Cup", 0));
  ASSERT_TRUE(ViewMatches(1, eventRow, events, Has("Autumn Cup")));
  // The first three letters stay the same, so the row goes from "Spring Cup/Spr" to "Spring
  // Classic/Spr" under the same id.
  ConsoleSends(MSG_EVENT_MODIFIED, event(nCup, "Spring Classic", 0));
  ASSERT_TRUE(ViewMatches(1, eventRow, events, Has("Spring Classic")));
  // Deleting is a flag: the row leaves the view.
  ConsoleSends(MSG_EVENT_MODIFIED, event(nCup, "Spring Classic", 1));
  ASSERT_TRUE(ViewMatches(1, eventRow, events, hasNot("Spring Classic")));

  ConsoleSends(MSG_TX_TRANSLATION_ADDED, [](CMessage& m) { m.WriteInt(1001).WriteString("A1"); });
  ConsoleSends(MSG_TX_TRANSLATION_ADDED, [](CMessage& m) { m.WriteInt(1002).WriteString("A2"); });
  ASSERT_TRUE(ViewMatches(2, translationRow, translations, Has("A2")));
  ConsoleSends(MSG_TX_TRANSLATION_MODIFIED, [](CMessage& m) { m.WriteInt(1001).WriteString("B1"); });
  ASSERT_TRUE(ViewMatches(2, translationRow, translations, Has("B1")));
  // A translation is removed by a message of its own that carries just the id, unlike an event,
  // which is modified with a flag.
  ConsoleSends(MSG_TX_TRANSLATION_REMOVED, [](CMessage& m) { m.WriteInt(1002); });
  ASSERT_TRUE(ViewMatches(2, translationRow, translations, hasNot("A2")));
}

// Competitors and categories of an event and announcements of its run, changed by the
// console through module 5: the competitor, category and announcement views follow.
TEST_F(DataViewsKernelTest, CompetitorsCategoriesAndAnnouncementsChangedByAConsoleShowAsTheDataClientHoldsThem) {
  ConsoleSends(MSG_EVENT_ADDED, [](CMessage& m) { datactest::Event(0, "Cup")->Serialize(m, false); });
  auto idOf = [this](const std::string& strName, bool bRun) { return IdOf(strName, bRun); };
  const int32_t nEvent = idOf("Cup", false);
  ASSERT_NE(nEvent, 0);
  // The run refers to its event by id, so it can be built only once the event's id has been read
  // back.
  ConsoleSends(MSG_RUN_ADDED, [nEvent](CMessage& m) {
    auto p = datactest::RunRecord(0, "Heat", 0x0010);
    p->SetEventId(nEvent);
    p->Serialize(m, false);
  });
  const int32_t nRun = idOf("Heat", true);
  ASSERT_NE(nRun, 0);
  // A local copy lets the [=] lambdas below capture the pointer itself instead of the fixture's
  // this.
  auto pFollower = m_pFollower;
  // The follower is attached before any competitor, category or announcement is sent, so that the
  // data client takes part in those changes. The cast selects the observer interface to register.
  // Both lookups are dereferenced unchecked, which rests on the two id assertions above.
  OnClient<int>([=](CData& d) {
    d.FindEvent(nEvent)->AddObserver(static_cast<CCompetitorsObserver*>(pFollower.get()));
    d.FindRun(nRun)->AddAnnouncementsObserver(pFollower.get());
    return 0;
  });
  auto uniqueId = [](int32_t nId) { return datactest::Str(static_cast<uint32_t>(nId)); };
  Open("lgView_Competitors", 3, liveview::Params({{"UniqueID", uniqueId(nEvent)}}));
  Open("lgcycleView_Category", 4, liveview::Params({{"UniqueID", uniqueId(nEvent)}}));
  Open("lgView_Announcements", 5, liveview::Params({{"UniqueID", uniqueId(nRun)}}));

  // A missing container or an unknown category gives an empty name, so such a rider's summary ends
  // in a slash.
  auto categoryName = [](CBaseEvent& e, int32_t nId) {
    CBaseCategoryContainer* p = e.GetCategoryContainer();
    CBaseCategory* c = p ? p->Find(nId) : nullptr;
    return c ? c->GetName() : std::string();
  };
  const RowSummary competitorRow = [](const SRow& r) { return CellText(r, 0) + "/" + CellText(r, 2) + "/" + CellText(r, 4); };
  auto competitors = [=](CData& d) {
    Summary s;
    CBaseEvent* e = d.FindEvent(nEvent);
    CBaseCompetitorContainer* p = e ? e->GetCompetitorContainer() : nullptr;
    if (p)
      for (const auto& c : p->GetCompetitors())
        s[static_cast<uint32_t>(c.first)] =
            c.second->GetNumber() + "/" + c.second->GetLastName() + "/" + categoryName(*e, c.second->GetCategory());
    return s;
  };
  // A row with fewer than six cells gives -1, a count no category can have, so it shows up as a
  // mismatch instead of an out-of-range read.
  const RowSummary categoryRow = [](const SRow& r) {
    return CellText(r, 2) + "/" + std::to_string(r.cells.size() > 5 ? r.cells[5].nValue : -1);
  };
  auto categories = [=](CData& d) {
    Summary s;
    CBaseEvent* e = d.FindEvent(nEvent);
    if (!e || !e->GetCategoryContainer()) return s;
    // Counted from the competitors, without hidden ones. Indexing the map yields 0 for a category
    // that has no riders, so it still appears, as in "Elite/0".
    std::map<int32_t, int> counts;
    if (e->GetCompetitorContainer())
      for (const auto& c : e->GetCompetitorContainer()->GetCompetitors())
        if (!c.second->IsHidden()) ++counts[c.second->GetCategory()];
    for (const auto& c : e->GetCategoryContainer()->GetCategories())
      s[static_cast<uint32_t>(c.first)] = c.second->GetName() + "/" + std::to_string(counts[c.first]);
    return s;
  };
  const RowSummary announcementRow = [](const SRow& r) { return CellText(r, 4); };
  // Announcements of kind 0 are left out of the expected rows; the ones sent below have kinds 2
  // and 1.
  auto announcements = [=](CData& d) {
    Summary s;
    CBaseRun* r = d.FindRun(nRun);
    if (r && r->GetAnnouncementContainer())
      for (const auto& a : r->GetAnnouncementContainer()->GetAnnouncements())
        if (a.second->GetKind() != 0) s[static_cast<uint32_t>(a.first)] = a.second->GetText();
    return s;
  };
  // Puts the event id in front of the payload, as the category and competitor messages need it.
  // The writer is held by value, since it runs after this call has returned.
  auto toEvent = [nEvent](std::function<void(CMessage&)> write) {
    return [nEvent, write](CMessage& m) {
      m.WriteInt(nEvent);
      write(m);
    };
  };
  auto rider = [](int32_t nId, const std::string& strLast, int32_t nCategory, bool bHidden) {
    return [=](CMessage& m) {
      // The number of competitors that follow in the message.
      m.WriteUInt(1);
      CBaseCompetitor c;
      c.SetId(nId);
      // The number follows from the id: both new riders are sent as "100", and modifying a rider
      // with id 5 would make it "105".
      c.SetNumber(std::to_string(100 + nId));
      c.SetLastName(strLast);
      c.SetCategory(nCategory);
      c.SetRegistration("REG" + strLast);
      c.SetFlags(bHidden ? 1 : 0);
      c.Serialize(m, false);
    };
  };

  // The category comes first because the riders sent next carry its id.
  ConsoleSends(MSG_CATEGORY_ADDED, toEvent([](CMessage& m) { datactest::WriteCategory(m, 0, "Elite"); }));
  ASSERT_TRUE(ViewMatches(4, categoryRow, categories, Has("Elite")));
  const int32_t nElite = OnClient<int32_t>([=](CData& d) {
    return d.FindEvent(nEvent)->GetCategoryContainer()->GetCategories().GetFirst()->GetId();
  });
  ConsoleSends(MSG_COMPETITOR_ADDED, toEvent(rider(0, "Merckx", nElite, false)));
  ConsoleSends(MSG_COMPETITOR_ADDED, toEvent(rider(0, "Coppi", nElite, false)));
  ASSERT_TRUE(ViewMatches(3, competitorRow, competitors, Has("Coppi")));
  ASSERT_TRUE(ViewMatches(4, categoryRow, categories, Has("Elite/2")));
  const int32_t nMerckx = OnClient<int32_t>([=](CData& d) -> int32_t {
    for (const auto& c : d.FindEvent(nEvent)->GetCompetitorContainer()->GetCompetitors())
      if (c.second->GetLastName() == "Merckx") return c.second->GetId();
    return 0;
  });
  // Hiding Merckx takes him out of the category count, from 2 to 1, but not out of the expected
  // competitor rows, which don't look at the flag.
  ConsoleSends(MSG_COMPETITOR_MODIFIED, toEvent(rider(nMerckx, "Merckx", nElite, true)));
  ASSERT_TRUE(ViewMatches(4, categoryRow, categories, Has("Elite/1")));
  // No competitor is sent here, yet the competitor rows must change, because they show the
  // category's name: "Coppi/Elite" becomes "Coppi/Pro".
  ConsoleSends(MSG_CATEGORY_MODIFIED, toEvent([=](CMessage& m) { datactest::WriteCategory(m, nElite, "Pro"); }));
  ASSERT_TRUE(ViewMatches(3, competitorRow, competitors, Has("Coppi/Pro")));
  // A stage below the event, whose containers the Result Manager does not hold: the event
  // category view takes its picture over both, loading the stage's for it.
  ConsoleSends(MSG_EVENT_ADDED, [nEvent](CMessage& m) { datactest::Event(0, "Stage", nEvent)->Serialize(m, false); });
  const int32_t nStage = idOf("Stage", false);
  ASSERT_NE(nStage, 0);
  OnClient<int>([=](CData& d) {
    d.FindEvent(nStage)->AddObserver(static_cast<CCompetitorsObserver*>(pFollower.get()));
    return 0;
  });
  auto toStage = [nStage](std::function<void(CMessage&)> write) {
    return [nStage, write](CMessage& m) {
      m.WriteInt(nStage);
      write(m);
    };
  };
  ConsoleSends(MSG_CATEGORY_ADDED, toStage([](CMessage& m) { datactest::WriteCategory(m, 0, "Elite"); }));
  // No view is open on the stage, so its category is awaited by polling the data client: up to
  // 3000 tries with 10 ms between them, about 30 s. The value -1 means not there yet, and the
  // count is checked before the first element is used.
  int32_t nStageElite = -1;
  for (int i = 0; i < 3000 && nStageElite == -1; ++i) {
    nStageElite = OnClient<int32_t>([=](CData& d) -> int32_t {
      CBaseCategoryContainer* p = d.FindEvent(nStage)->GetCategoryContainer();
      return p && p->GetCategories().GetCount() ? p->GetCategories().GetFirst()->GetId() : -1;
    });
    if (nStageElite == -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(nStageElite, -1);
  ConsoleSends(MSG_COMPETITOR_ADDED, toStage(rider(0, "Stager", nStageElite, false)));
  // View 3 is open on the event itself, so the stage's rider adds no row to it.
  ASSERT_TRUE(ViewMatches(3, competitorRow, competitors, Has("Coppi/Pro")));
  Open("lgView_EventCategory", 6, liveview::Params({{"UniqueID", uniqueId(nEvent)}}));
  const RowSummary nameRow = [](const SRow& r) {
    return CellText(r, 0) + "/" + std::to_string(r.cells.size() > 1 ? r.cells[1].nValue : -1);
  };
  // The expected rows are written out, since they combine two events: "Elite/1" is Stager in the
  // stage's category, "Pro/1" is Coppi, with Merckx hidden and not counted. Rows are keyed 0 and
  // 1, not by category id. The condition accepts anything because the comparison alone decides.
  ASSERT_TRUE(ViewMatches(6, nameRow, [](CData&) { return Summary{{0, "Elite/1"}, {1, "Pro/1"}}; },
                          [](const Summary&) { return true; }));

  // The payload is the event id, a count of one and the rider's id. Coppi's row remains.
  ConsoleSends(MSG_COMPETITOR_REMOVED, toEvent([=](CMessage& m) { m.WriteUInt(1).WriteInt(nMerckx); }));
  ASSERT_TRUE(ViewMatches(3, competitorRow, competitors, [](const Summary& s) { return s.size() == 1; }));

  // An announcement message starts with the run's id and, unlike a competitor message, has no
  // count before the object.
  auto note = [nRun](int32_t nId, uint8_t nKind, const std::string& strText) {
    return [=](CMessage& m) {
      m.WriteInt(nRun);
      CBaseAnnouncement a;
      a.SetId(nId);
      a.SetKind(nKind);
      a.SetText(strText);
      a.Serialize(m, false);
    };
  };
  ConsoleSends(MSG_ANNOUNCEMENT_ADDED, note(0, 2, "Yellow flag"));
  ConsoleSends(MSG_ANNOUNCEMENT_ADDED, note(0, 1, "Protest"));
  ASSERT_TRUE(ViewMatches(5, announcementRow, announcements, Has("Protest")));
  const int32_t nYellow = OnClient<int32_t>([=](CData& d) -> int32_t {
    for (const auto& a : d.FindRun(nRun)->GetAnnouncementContainer()->GetAnnouncements())
      if (a.second->GetText() == "Yellow flag") return a.second->GetId();
    return -1;
  });
  // The kind is sent again because the announcement is built afresh; left at 0, it would drop out
  // of the expected rows.
  ConsoleSends(MSG_ANNOUNCEMENT_MODIFIED, note(nYellow, 2, "Red flag"));
  ASSERT_TRUE(ViewMatches(5, announcementRow, announcements, Has("Red flag")));
  // Removal names both the run and the announcement; "Protest" is the one row left.
  ConsoleSends(MSG_ANNOUNCEMENT_REMOVED, [=](CMessage& m) { m.WriteInt(nRun).WriteInt(nYellow); });
  ASSERT_TRUE(ViewMatches(5, announcementRow, announcements, [](const Summary& s) { return s.size() == 1; }));
}

}  // namespace
