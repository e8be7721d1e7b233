// View requests of consoles for the view generator over a small data set: the names with a view
// class of their own open that class, the others a stand-in view. The input is a script of
// steps, each led by one byte:
// - 0: a list request: source selector;
// - 1: an open built from choices: source, name selector, handle byte, then a parameter set of
//   up to three keys from a small choice of keys and values, and perhaps a blob;
// - 2: a close: source, name selector, handle byte;
// - 3: a raw request: id selector (list, open, close or another), source, u16 length, bytes;
// - 4: the merge 0x20000001's stored rows change (a selector below 4: read again, one
//   modified, one added, one removed), the timer ticks, then every open stand-in view changes
//   or removes a row;
// - 5: a source's module departs; 6: the data is reset; 7: the views describe themselves and
//   the run changes: its type (the byte modulo 6) and, for a byte of 6 and above, one of its
//   classification parameters (rule, percentage, position limit, top count), and the merge's
//   kind takes the run's type; the run's result observers hear of the run and then of all its
//   rows, and merge views opened later read the kind.
// The result views' names without a class of their own make stand-in result views over the
// run 0x40000001, a result table, that read the result options (sort type, category filter,
// decimals) and observe the table. The table holds rows without laps: a team of two drivers,
// a rider out of the race, a hidden one and one of another category.
// Every message sent must decode by the view's definition; a definition or rows for a handle
// must come after a definition for it; every open result view keeps a sort method of 0 to 3,
// the filter it was given, and exactly the open result views observe the table; every row of
// an open merge results view stands for a row the merge holds. At the end
// every subscription the script made is closed by its handle, and no view may be left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DebugPrint.h"
#include "fuzz/FuzzScript.h"
#include "kernel/BaseModule.h"
#include "model/BaseCompetitor.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "dataclient/DataComm.h"
#include "results/ResultTable.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeRow.h"
#include "views/BaseResultView.h"
#include "views/MergeViews.h"
#include "views/ViewDecoder.h"
#include "views/ViewGenerator.h"
#include "views/ViewRegistry.h"
#include "views/ReportStandIns.h"
#include "views/ViewStandIns.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0505;
constexpr uint32_t kOwnProcess = 4545;
constexpr uint32_t kRunId = 0x40000001;
constexpr uint32_t kMergeId = 0x20000001;

// Two of them are one module: process 0 and computer 0 stand for the own ones.
const CModuleAddress kSources[] = {
    {0x30, kOwnProcess, kOwnComputer}, {0x30, 0, 0}, {0x31, kOwnProcess, kOwnComputer}, {0x30, 77, 0x2222}};
constexpr size_t kSourceCount = sizeof kSources / sizeof kSources[0];

CModuleAddress Resolved(CModuleAddress a) {
  if (a.nProcessId == 0) a.nProcessId = kOwnProcess;
  if (a.nComputerId == 0) a.nComputerId = kOwnComputer;
  return a;
}

[[noreturn]] void Fail(const std::string& strWhy) {
  std::fprintf(stderr, "view_requests: %s\n", strWhy.c_str());
  std::abort();
}

class CSinkModule : public CBaseModule {
 public:
  CSinkModule() : m_record(5, kOwnProcess, kOwnComputer, nullptr, nullptr) { m_pContainer = &m_record; }
  ~CSinkModule() override { m_pContainer = nullptr; }
  void KernelSendMessage(CMessage* pMessage) override { m_sent.emplace_back(pMessage); }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}

  std::vector<std::unique_ptr<CMessage>> m_sent;

 private:
  CModuleContainer m_record;
};

// A result view of the stand-in shape.
class CResultStandIn : public CBaseResultView {
 public:
  using CBaseResultView::CBaseResultView;
  void Generate() override {
    GenerateBase();
    viewtest::AddTestColumns(*this);
    uint32_t nKey = 1;
    for (const viewtest::SItem& item : viewtest::FixtureItems()) AddRow(viewtest::MakeTestRow(m_pData, nKey++, item));
  }
};

bool IsResultView(const std::string& strName) {
  static const std::set<std::string> kNames = {
      "lgView_Results",   "lgView_QualifyResults", "lgView_RaceResults", "lgcycleView_QualifyResultsByCategory",
      "lgView_LapTimes",  "lgView_AtTheLine",      "lgView_UnrelatedTx", "lgView_RunInfo",
      "lgView_Lapchart",  "lgView_LeaderInfo"};
  return kNames.count(strName) != 0;
}

// A stored row of the merge, in category 6 (which the merge holds) or 7, with results in the
// run and in a source nobody holds.
void AddMergeRow(CBaseMerge& merge, int32_t nRowId, uint16_t nPosition) {
  if (merge.GetRows().Lookup(static_cast<uint32_t>(nRowId))) return;
  auto* pRow = new CBaseMergeRow;
  pRow->SetRowId(nRowId);
  pRow->SetPosition(nPosition);
  pRow->SetCategory(nRowId % 2 ? 6 : 7);
  pRow->SetStatus(static_cast<uint8_t>(nRowId % 6));
  pRow->SetNumber(std::to_string(nRowId));
  for (int32_t nSource : {static_cast<int32_t>(kRunId), 0x40000007}) {
    auto pCell = std::make_unique<CBaseMergeCell>();
    pCell->SetId(nSource);
    pCell->SetLaps(static_cast<uint16_t>(nRowId));
    pCell->SetLapsTime(nRowId * 1000000LL);
    pCell->SetPoints(nRowId % 3);
    if (nRowId % 2) pCell->SetStatusText("X");
    pRow->AddCell(std::move(pCell));
  }
  merge.GetRows().SetAt(static_cast<uint32_t>(nRowId), pRow);
  merge.GetRowList(0).Add(pRow);
}

using CComm = CDataComm<CTrack, Cevent, CRun, CMerge>;

struct SHarness {
  SHarness() : generator(&module, &data, nullptr) {
    viewtest::AddFixtureData(data);
    reporttest::AddReportFixture(data);
    // The run 0x40000001 is a result table (after the fixtures, which hold a run of that id).
    auto pTable = std::make_unique<CResultTable>(&module, &comm.GetData());
    pTable->SetId(static_cast<int32_t>(kRunId));
    pTable->SetType(CBaseRun::kTypeRace);
    pRun = pTable.get();
    data.m_runs[kRunId] = std::move(pTable);
    for (int32_t n = 1; n <= 4; ++n) {
      auto pRider = std::make_unique<CBaseCompetitor>();
      pRider->SetId(n);
      pRider->SetNumber(std::to_string(n));
      pRider->SetCategory(n == 4 ? 2 : 1);
      if (n == 1) {
        pRider->SetDriver(0, "First");
        pRider->SetDriver(1, "Second");
      }
      if (n == 2) pRider->SetStatus(3);
      if (n == 3) pRider->SetFlags(0x01);
      pRun->AddRow(pRider.get());
      riders.push_back(std::move(pRider));
    }
    pMerge = data.m_merges[kMergeId].get();
    pMerge->SetType(CBaseMerge::kTypeLapsThenTime);
    pMerge->SetSources({static_cast<int32_t>(kRunId), 0x40000007, static_cast<int32_t>(kMergeId)});
    for (int32_t n = 1; n <= 3; ++n) AddMergeRow(*pMerge, n, static_cast<uint16_t>(n));
    for (const SViewRegistration& r : GetViewRegistrations()) {
      names.push_back(r.pszName);
      if (r.factory) continue;
      if (IsResultView(r.pszName))
        generator.SetFactory(r.pszName, [](const SViewContext& c) -> CBaseView* {
          return new CResultStandIn(c.pModule, c.pData);
        });
      else
        generator.SetFactory(r.pszName, [](const SViewContext& c) -> CBaseView* {
          return new viewtest::CTestView(c.pModule, c.pData, viewtest::FixtureItems());
        });
    }
    names.push_back("lgView_NotRegistered");
    names.push_back("");
  }

  std::string Name(uint8_t n) { return names[n % names.size()]; }

  void Handle(std::unique_ptr<CMessage> pRequest) {
    std::unique_ptr<CMessage> pReply = generator.OnMessage(*pRequest);
    if (pReply) module.m_sent.push_back(std::move(pReply));
    Check();
  }

  // Every message sent since the last check decodes by a definition sent for its handle (one
  // handle may subscribe to views of several shapes), and rows for a handle come after a
  // definition for it. What is not addressed to a console (the live run's own requests for its
  // containers, which go to the data client's server) is no view message.
  void Check() {
    for (std::unique_ptr<CMessage>& p : module.m_sent) {
      if (p->m_nId == MSG_VIEW_LIST || p->m_nId == MSG_VIEW_CLOSE) continue;
      if (p->m_To.nModuleId != 0x30 && p->m_To.nModuleId != 0x31) continue;
      if (p->GetLength() < 4) Fail("view message without a handle");
      uint32_t nHandle = 0;
      std::memcpy(&nHandle, p->GetData(), 4);
      const CModuleAddress to = Resolved(p->m_To);
      const auto key = std::make_tuple(to.nModuleId, to.nProcessId, to.nComputerId, nHandle);
      std::string why;
      if (p->m_nId == MSG_VIEW_OPEN) {
        viewtest::SDefinition def;
        if (!viewtest::DecodeDefinition(p->GetData(), p->GetLength(), def, why)) Fail("definition: " + why);
        defined[key].push_back(def);
        continue;
      }
      if (!viewtest::IsRowsId(p->m_nId)) Fail("unexpected message " + std::to_string(p->m_nId));
      if (!defined.count(key)) Fail("rows before a definition");
      bool bDecoded = false;
      for (const viewtest::SDefinition& def : defined[key]) {
        viewtest::SRowsMessage rows;
        bDecoded = bDecoded || viewtest::DecodeRows(p->GetData(), p->GetLength(), p->m_nId, def, rows, why);
      }
      if (!bDecoded) Fail("rows: " + why);
    }
    module.m_sent.clear();
    CheckResultViews();
  }

  // Sort methods index four orders; the filter is the one asked for; exactly the result
  // views that found the run observe it.
  void CheckResultViews() {
    int nObserving = 0;
    for (CBaseView* pView : generator.GetViews()) {
      auto* pResult = dynamic_cast<CBaseResultView*>(pView);
      if (!pResult) continue;
      if (pResult->m_nSortMethod < 0 || pResult->m_nSortMethod > 3) Fail("sort method outside the orders");
      uint32_t nFilter = CBaseResultView::kNoCategoryFilter;
      if (pResult->GetRun() && !pResult->GetParameters().Get("CategoryFilter", nFilter))
        nFilter = CBaseResultView::kNoCategoryFilter;
      if (pResult->GetRun() && pResult->m_nCategoryFilter != nFilter) Fail("another category filter");
      if (!pResult->GetRun() && pResult->m_nCategoryFilter != CBaseResultView::kNoCategoryFilter)
        Fail("a filter without a run");
      for (int i = 0; i < 3; ++i)
        if (pResult->GetDecimals(i) < 0 || pResult->GetDecimals(i) > 9) Fail("decimals out of range");
      if (pResult->GetRun()) ++nObserving;
    }
    for (CBaseView* pView : generator.GetViews()) {
      auto* pMergeView = dynamic_cast<CMergeResultsView*>(pView);
      if (!pMergeView || !pMergeView->GetMerge()) continue;
      for (CBaseViewRow* pRow : pMergeView->GetRows())
        if (!pMergeView->GetMerge()->GetRows().Lookup(pRow->m_nKey)) Fail("a merge view row without its merge row");
    }
    if (pRun->CResultsSubject::GetObserverCount() != nObserving) Fail("the table's observers are not the open result views");
  }

  // The merge's rows change as the data client's would, the views told while the lists hold
  // the rows of the change; a reload frees every row first.
  void ChangeMergeRows(uint8_t nSelector) {
    CBaseMerge& merge = *pMerge;
    CObjectVector<CBaseMergeRow>& rows = merge.GetRowList(0);
    switch (nSelector) {
      case 0: {
        for (int i = 0; i < CBaseMerge::kRowListCount; ++i) merge.GetRowList(i).RemoveAll();
        merge.GetRows().DeleteAll();
        // Read again under the last two ids and some new ones: kept rows are new objects.
        const int32_t nFirst = nNextRow - 2, nCount = 1 + nNextRow % 4;
        for (int32_t n = 0; n < nCount; ++n) AddMergeRow(merge, nFirst + n, static_cast<uint16_t>(nCount - n));
        nNextRow = nFirst + nCount;
        merge.CMergeRowsSubject::Notify(kChangeAll, 0);
        break;
      }
      case 1: {
        if (!rows.GetCount()) return;
        CBaseMergeRow* pRow = rows.ElementAt(0);
        pRow->SetCategory(pRow->GetCategory() == 6 ? 7 : 6);
        pRow->SetPosition(static_cast<uint16_t>(pRow->GetPosition() + 1));
        merge.GetRowList(1).Add(pRow);
        merge.CMergeRowsSubject::Notify(kChangeModified, 0);
        merge.GetRowList(1).RemoveAll();
        break;
      }
      case 2:
        AddMergeRow(merge, nNextRow, static_cast<uint16_t>(nNextRow));
        merge.GetRowList(1).Add(merge.GetRows().Lookup(static_cast<uint32_t>(nNextRow++)));
        merge.CMergeRowsSubject::Notify(kChangeAdded, 0);
        merge.GetRowList(1).RemoveAll();
        break;
      case 3: {
        if (!rows.GetCount()) return;
        CBaseMergeRow* pRow = rows.ElementAt(0);
        rows.Remove(pRow);
        merge.GetRows().Remove(static_cast<uint32_t>(pRow->GetRowId()));
        merge.GetRowList(2).Add(pRow);
        merge.CMergeRowsSubject::Notify(kChangeRemoved, 0);
        merge.GetRowList(2).DeleteAll();
        break;
      }
      default:
        break;
    }
  }

  int CountSubscriptions() {
    int n = 0;
    for (CBaseView* pView : generator.GetViews()) n += pView->GetClientCount();
    return n;
  }

  CSinkModule module;
  CDataCallback callback;
  CComm comm{&module, &callback};
  // The table's rows point at them: they outlive the data that owns the table.
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  reporttest::CReportData data;
  CResultTable* pRun = nullptr;
  CBaseMerge* pMerge = nullptr;
  int32_t nNextRow = 10;
  CViewGenerator generator;
  std::vector<std::string> names;
  std::map<std::tuple<uint16_t, uint32_t, int64_t, uint32_t>, std::vector<viewtest::SDefinition>> defined;
};

std::unique_ptr<CMessage> Request(uint16_t nId, const CModuleAddress& from) {
  auto p = std::make_unique<CMessage>(nId, 5, 0, 0);
  p->SetSource(from);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetDebugOutputEnabled(false);
  SHarness h;
  CFuzzScript script(data, size);
  static const char* const kKeys[] = {"UniqueID",      "NamesInUppercase", "UseDutchLocale", "Category",
                                      "",              "SortType",         "CategoryFilter", "SectionDecimals",
                                      "SpeedDecimals", "DiffGapDecimals",  "LeadLap",        "Report",
                                      "PrimeIndex",    "FilterCompetitors", "TrackID",       "EventID",
                                      "TimelineIndex", "PrimeTime",        "SpecialLapchart", "AddCompetitorInfo",
                                      "ShowHidden",    "ShowDNF",          "BunchAsTotal",   "DriverID",
                                      "rowcount",      "UseStandardFormatting", "SortByCategory", "Timeline",
                                      "NotQualifiedDescription", "ClassifiedText", "percentage", "topx"};
  static const char* const kValues[] = {"1073741825", "2147483649", "536870913", "(NULL)", "1",  "",
                                        "7",          "-1",         "5",         "x",      "3",  "4",
                                        "2",          "2147483648", "2147483652", "1073741830", "17", "1073741827",
                                        "2147483650", "6",          "1073741826", "12,,14",
                                        "nan",        "1e300",      "-5",         "9223372036854775807", "0",
                                        "-2147483649", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20", ",,", "99999999999999999999"};
  constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
  constexpr size_t kValueCount = sizeof kValues / sizeof kValues[0];
  for (int nSteps = 0; !script.AtEnd() && nSteps < 200; ++nSteps) {
    const uint8_t nOp = script.Byte() % 8;
    const CModuleAddress& from = kSources[script.Byte() % kSourceCount];
    switch (nOp) {
      case 0: h.Handle(Request(MSG_VIEW_LIST, from)); break;
      case 1: {
        auto p = Request(MSG_VIEW_OPEN, from);
        p->WriteString(h.Name(script.Byte())).WriteUInt(script.Byte() % 4);
        CParameters params;
        const uint8_t nChoice = script.Byte();
        for (int i = 0; i < (nChoice & 3); ++i)
          params.Set(kKeys[script.Byte() % kKeyCount], std::string(kValues[script.Byte() % kValueCount]));
        if (nChoice & 4) params.Set("Blob", script.Bytes(script.Byte() % 4));
        params.Serialize(*p, false);
        h.Handle(std::move(p));
        break;
      }
      case 2: {
        auto p = Request(MSG_VIEW_CLOSE, from);
        p->WriteString(h.Name(script.Byte())).WriteUInt(script.Byte() % 4);
        h.Handle(std::move(p));
        break;
      }
      case 3: {
        static const uint16_t kIds[] = {MSG_VIEW_LIST, MSG_VIEW_OPEN, MSG_VIEW_CLOSE, MSG_VIEW_ROWS};
        auto p = Request(kIds[script.Byte() % 4], from);
        const std::vector<uint8_t> bytes = script.Bytes(script.UShort() % 512);
        if (!bytes.empty()) p->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
        h.Handle(std::move(p));
        break;
      }
      case 4: {
        const uint8_t nKey = script.Byte() % 6;
        h.ChangeMergeRows(nKey);
        h.Check();
        h.data.m_timer.Notify();
        for (CBaseView* pView : h.generator.GetViews()) {
          // Only the stand-ins' rows are test rows.
          if (!dynamic_cast<viewtest::CTestView*>(pView) && !dynamic_cast<CResultStandIn*>(pView)) continue;
          if (nKey == 5)
            viewtest::RemoveTestItem(*pView, 1);
          else
            viewtest::ChangeTestItem(*pView, &h.data, nKey, viewtest::SItem{nKey, "Changed", 1000, nKey});
        }
        h.Check();
        break;
      }
      case 5: h.generator.CloseClientViews(from, CViewService::kAnyHandle); break;
      case 6: h.generator.DeleteAllViews(); break;
      default: {
        h.generator.DescribeViews();
        static const char* const kRunKeys[] = {"type", "percentage", "maxpos", "topx"};
        static const char* const kRunValues[] = {"position", "laps", "lapsdown", "bestlaptime", "bestlaptime_topx",
                                                 "Laps", "", "nan", "1e300", "-5", "102", "3", "0",
                                                 "-9223372036854775808", "4294967297", "(NULL)"};
        const uint8_t nChange = script.Byte();
        h.pRun->SetType(static_cast<uint8_t>(nChange % 6));
        if (nChange >= 6) {
          const uint8_t nChoice = static_cast<uint8_t>(nChange - 6);
          h.pRun->GetParameters().Set(kRunKeys[nChoice % 4], kRunValues[nChoice / 4 % (sizeof kRunValues / sizeof kRunValues[0])]);
        }
        h.pMerge->SetType(static_cast<uint8_t>(nChange % 6));
        h.pRun->CResultsSubject::NotifyRun(kChangeModified, 0);
        h.pRun->CResultsSubject::NotifyRows(kChangeAll, 0);
        h.Check();
        break;
      }
    }
  }
  // Every subscription closed by its handle leaves no view behind.
  while (h.generator.GetViews().GetCount() != 0) {
    CBaseView* pView = h.generator.GetViews().ElementAt(0);
    if (pView->GetClientCount() == 0) Fail("a view without subscriptions");
    const CClient& client = *pView->GetClients().ElementAt(0);
    const int nBefore = h.CountSubscriptions();
    auto p = Request(MSG_VIEW_CLOSE, client.GetAddress());
    p->WriteString("any").WriteUInt(CBaseView::HandleOf(client));
    h.Handle(std::move(p));
    if (h.CountSubscriptions() >= nBefore) Fail("a close by its handle removed nothing");
  }
  if (h.generator.GetViews().GetCount() != 0) Fail("views left after every close");
  return 0;
}
