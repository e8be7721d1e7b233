/*
 * Ties each view name to the code that makes its view, as one constant table built on the first
 * call and shared by later callers. An entry is a name and a factory; calling the factory with an
 * SViewContext allocates the view with new and hands back a bare pointer, so whoever calls it must
 * take ownership. The factories capture nothing and keep no state: module, data and practice table
 * come in with each call, so one table can serve different contexts. Making a view needs its
 * complete class, which is why the view headers are included here while ViewRegistry.h only
 * forward-declares CBaseView.
 */
#include "views/ViewRegistry.h"

#include "views/AnnouncementView.h"
#include "views/AtTheLineView.h"
#include "views/CategoryViews.h"
#include "views/CompetitorViews.h"
#include "views/DebugLapView.h"
#include "views/DriverResultView.h"
#include "views/DriverViews.h"
#include "views/EventScheduleView.h"
#include "views/FlagInfoViews.h"
#include "views/InfoView.h"
#include "views/LapResultViews.h"
#include "views/LapTimeViews.h"
#include "views/LapchartView.h"
#include "views/MergeViews.h"
#include "views/PracticeViews.h"
#include "views/PrintViews.h"
#include "views/RaceDataViews.h"
#include "views/ResultView.h"
#include "views/RunInfoView.h"
#include "views/TimekeeperViews.h"

// The table is a function-local static, so it is built when first asked for, whatever order other
// globals are set up in, and C++ runs that construction once even when two threads call together.
// printHeader is made anew on each call, but the table copies it during construction and holds no
// reference to the local, so its entries stay valid after the function returns.
const std::vector<SViewRegistration>& GetViewRegistrations() {
  // Each view class puts its factory beside its name; the comment names the class and what
  // its factory passes besides the context.
  const auto printHeader = [](const SViewContext& c) -> CBaseView* { return new CPrintHeaderView(c.pModule, c.pData); };
  // A new view class needs its header above and one entry here. The generator's map compares names
  // byte for byte, so spelling, case and the lgView_ or lgcycleView_ prefix must stay exact. That
  // map sorts by name, so the order of entries here does not matter to it, and it can hold just
  // one factory per name. One class may serve several names through a different constructor
  // argument: lgView_Announcements makes a CAnnouncementView with 255, lgView_RaceControlMessages
  // the same class with 2 and lgView_OfficialMessage with 1.
  static const std::vector<SViewRegistration> kRegistrations = {
      {"lgcycleView_Courses", [](const SViewContext& c) -> CBaseView* { return new CTrackView(c.pModule, c.pData); }},
      {"lgView_Events", [](const SViewContext& c) -> CBaseView* { return new CEventView(c.pModule, c.pData); }},
      {"lgView_Runs", [](const SViewContext& c) -> CBaseView* { return new CRunView(c.pModule, c.pData); }},
      {"lgView_Merges", [](const SViewContext& c) -> CBaseView* { return new CMergeView(c.pModule, c.pData); }},
      {"lgView_TxTranslations", [](const SViewContext& c) -> CBaseView* { return new CTxTranslationView(c.pModule, c.pData); }},
      {"lgView_Competitors", [](const SViewContext& c) -> CBaseView* { return new CCompetitorView(c.pModule, c.pData); }},
      {"lgView_CombinedCompetitors", [](const SViewContext& c) -> CBaseView* { return new CCombinedCompetitorView(c.pModule, c.pData); }},
      {"lgcycleView_Category", [](const SViewContext& c) -> CBaseView* { return new CCategoryView(c.pModule, c.pData); }},
      {"lgView_RunInfo", [](const SViewContext& c) -> CBaseView* { return new CRunInfoView(c.pModule, c.pData); }},
      {"lgView_DriverCompetitors", [](const SViewContext& c) -> CBaseView* { return new CDriverView(c.pModule, c.pData); }},
      {"lgView_Announcements", [](const SViewContext& c) -> CBaseView* { return new CAnnouncementView(c.pModule, c.pData, 255); }},
      {"lgView_RaceControlMessages", [](const SViewContext& c) -> CBaseView* { return new CAnnouncementView(c.pModule, c.pData, 2); }},
      {"lgView_OfficialMessage", [](const SViewContext& c) -> CBaseView* { return new CAnnouncementView(c.pModule, c.pData, 1); }},
      {"lgView_Results", [](const SViewContext& c) -> CBaseView* { return new CResultView(c.pModule, c.pData); }},
      {"lgView_QualifyResults", [](const SViewContext& c) -> CBaseView* { return new CQualifyResultView(c.pModule, c.pData); }},
      {"lgView_RaceResults", [](const SViewContext& c) -> CBaseView* { return new CRaceResultView(c.pModule, c.pData); }},
      {"lgcycleView_QualifyResultsByCategory", [](const SViewContext& c) -> CBaseView* { return new CQualifyResultByCategoryView(c.pModule, c.pData); }},
      {"lgcycleView_RaceResultsByCategory", [](const SViewContext& c) -> CBaseView* { return new CRaceResultByCategoryView(c.pModule, c.pData); }},
      {"lgView_DriverResults", [](const SViewContext& c) -> CBaseView* { return new CDriverResultView(c.pModule, c.pData); }},
      {"lgView_ResultsOfLap", [](const SViewContext& c) -> CBaseView* { return new CResultOfLapView(c.pModule, c.pData); }},
      {"lgView_LapTimes", [](const SViewContext& c) -> CBaseView* { return new CLaptimesView(c.pModule, c.pData); }},
      {"lgView_LapsOfComp", [](const SViewContext& c) -> CBaseView* { return new CLapsOfCompetitorView(c.pModule, c.pData); }},
      {"lgView_LapsOfCompEx", [](const SViewContext& c) -> CBaseView* { return new CLapsOfCompetitorViewEx(c.pModule, c.pData); }},
      {"lgView_DebugLap", [](const SViewContext& c) -> CBaseView* { return new CDebugLapView(c.pModule, c.pData); }},
      {"lgView_AtTheLine", [](const SViewContext& c) -> CBaseView* { return new CAtTheLineView(c.pModule, c.pData); }},
      {"lgView_UnrelatedTx", [](const SViewContext& c) -> CBaseView* { return new CUnrelatedTxView(c.pModule, c.pData); }},
      {"lgView_Sequencer", [](const SViewContext& c) -> CBaseView* { return new CSequencerView(c.pModule, c.pData); }},
      {"lgView_Info", [](const SViewContext& c) -> CBaseView* { return new CInfoView(c.pModule, c.pData); }},
      {"lgView_PrintFooter", [](const SViewContext& c) -> CBaseView* { return new CPrintFooterView(c.pModule, c.pData); }},
      {"lgView_PrintHeader", printHeader},  // CPrintHeaderView
      {"lgView_PrintEventHeader", printHeader},  // CPrintHeaderView, the same factory as lgView_PrintHeader
      {"lgView_EventSchedule", [](const SViewContext& c) -> CBaseView* { return new CEventScheduleView(c.pModule, c.pData); }},
      {"lgView_EventCategory", [](const SViewContext& c) -> CBaseView* { return new CEventCategoryView(c.pModule, c.pData); }},
      {"lgView_Lapchart", [](const SViewContext& c) -> CBaseView* { return new CLapchartView(c.pModule, c.pData); }},
      {"lgView_FlagInfo", [](const SViewContext& c) -> CBaseView* { return new CFlagInfoView(c.pModule, c.pData); }},
      {"lgView_LeaderInfo", [](const SViewContext& c) -> CBaseView* { return new CLeaderView(c.pModule, c.pData); }},
      {"lgView_TrackResult", [](const SViewContext& c) -> CBaseView* { return new CTrackResultView(c.pModule, c.pData); }},
      {"lgView_MergeResults", [](const SViewContext& c) -> CBaseView* { return new CMergeResultsView(c.pModule, c.pData); }},
      {"lgView_MergeInfo", [](const SViewContext& c) -> CBaseView* { return new CMergeInfoView(c.pModule, c.pData); }},
      {"lgView_Practice", [](const SViewContext& c) -> CBaseView* { return new CPracticeView(c.pModule, c.pData, c.pPracticeTable); }},
      {"lgView_PracticeTop", [](const SViewContext& c) -> CBaseView* { return new CPracticeTopView(c.pModule, c.pData, c.pPracticeTable); }},
      {"lgView_PracticeInfo", [](const SViewContext& c) -> CBaseView* { return new CPracticeInfoView(c.pModule, c.pData, c.pPracticeTable); }},
  };
  // The reference stays valid until statics are destroyed at program exit. Being const, it lets no
  // caller swap a factory here; the generator keeps factories in a map of its own for that.
  return kRegistrations;
}
