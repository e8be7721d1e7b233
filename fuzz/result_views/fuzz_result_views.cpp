// The result views and the at-the-line view of one race inside a Result Manager with its view
// service, opened by a console on a run with riders and passings. The input is a script of
// steps, each led by one byte (modulo 8):
// - 0: passings added: a count byte (up to 4), then per passing: rider selector (6: nobody),
//   timeline (1 the line, 2 the split), the bits byte (ignored, kind in bits 2-4), the
//   calculated bits (pit, flag state and special flag) and a u16 time step (signed, tenths);
// - 1: an added passing modified (index, time step): a full recalculation;
// - 2: a rider modified: id selector, category, hidden bit and status;
// - 3: a view opened under a new handle: name selector, then an option byte choosing
//   "ShowHidden", "SortType" (0 to 3 or out of range), "CategoryFilter", "BunchAsTotal",
//   "ShowDNF" and "Timeline" ("Finish", "Split" or a name nobody has);
// - 4: a view closed by its handle; 5: ticks (up to 15); 6: the clock moves on (u16 tenths);
// - 7: the run changed: type and flags (running, start flag, staggered, no automatic finish,
//   count from green).
// After every step each message to the console decodes by its handle's definition; the
// console's copy of a result view without a category filter holds exactly the table's rows
// whose hidden bit is the view's "ShowHidden" once the table has told its changes, and an
// at-the-line view never holds more than 30 rows.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/DebugPrint.h"
#include "fuzz/FuzzScript.h"
#include "fuzz/ResultManagerFuzz.h"
#include "kernel/MessageIds.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "results/ResultTable.h"
#include "views/AtTheLineView.h"
#include "views/DataViewService.h"
#include "views/ViewDecoder.h"

namespace {

using namespace resultfuzz;

constexpr int kRiders = 6;

void Fail(const std::string& strWhy) {
  SetDebugOutputEnabled(true);
  DebugPrint("result_views: %s\n", strWhy.c_str());
  std::abort();
}

// One view the console opened, and its copy of the rows.
struct SConsoleView {
  std::string strName;
  bool bShowHidden = false;
  bool bFiltered = false;
  bool bDefined = false;
  viewtest::SDefinition def;
  std::map<uint32_t, viewtest::SRow> rows;
};

struct SConsole {
  std::map<uint32_t, SConsoleView> views;

  void Take(const CMessage& message) {
    if (message.m_To.nModuleId != kConsole.nModuleId) return;
    if (message.m_nId != MSG_VIEW_OPEN && !viewtest::IsRowsId(message.m_nId)) return;
    if (message.GetLength() < 4) Fail("a view message without a handle");
    const uint8_t* p = message.GetData();
    const uint32_t nHandle = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    auto it = views.find(nHandle);
    if (it == views.end()) return;  // closed already
    SConsoleView& view = it->second;
    std::string why;
    if (message.m_nId == MSG_VIEW_OPEN) {
      if (!viewtest::DecodeDefinition(p, message.GetLength(), view.def, why)) Fail("definition: " + why);
      view.bDefined = true;
      return;
    }
    if (!view.bDefined) Fail("rows before the definition");
    viewtest::SRowsMessage rows;
    if (!viewtest::DecodeRows(p, message.GetLength(), message.m_nId, view.def, rows, why)) Fail("rows: " + why);
    if (message.m_nId == MSG_VIEW_ROWS) view.rows.clear();
    for (viewtest::SRow& row : rows.rows) {
      if (message.m_nId == MSG_VIEW_ROWS_REMOVED)
        view.rows.erase(row.nKey);
      else
        view.rows[row.nKey] = row;
    }
  }

  void Check(CResultTable& table) {
    for (const auto& [nHandle, view] : views) {
      if (!view.bDefined) continue;
      if (view.strName == "lgView_AtTheLine") {
        if (view.rows.size() > static_cast<size_t>(CAtTheLineView::kMaxRows)) Fail("more than 30 rows at the line");
        continue;
      }
      // Changes the table has not told yet (a recalculation two ticks on) are not shown yet.
      if (view.bFiltered || !table.IsActive() || table.IsLoading() || table.GetChangedRows().GetCount() != 0) continue;
      std::set<uint32_t> expected, shown;
      for (const auto& [nId, pRow] : table.GetRows())
        if (pRow->GetCompetitor() && pRow->GetCompetitor()->IsHidden() == view.bShowHidden)
          expected.insert(static_cast<uint32_t>(nId));
      for (const auto& entry : view.rows) shown.insert(entry.first);
      if (expected != shown) Fail("the console's rows are not the table's (" + view.strName + ")");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  SetDebugOutputEnabled(false);
  SResultManagerSetup setup;
  setup.strHostName = "rm-host";
  setup.viewFactory = &CreateDataViewService;
  CCapturingManager module(setup, true);
  Start(module);
  auto* pTable = static_cast<CResultTable*>(module.GetData()->FindRun(kRun));
  if (!pTable) std::abort();
  int64_t nNow = kStart + 3600 * kSecond;
  pTable->SetClock([&nNow] { return nNow; });
  SConsole console;
  auto pump = [&](std::unique_ptr<CMessage> pReply) {
    if (pReply) module.m_sent.push_back(std::move(pReply));
    for (const auto& p : module.m_sent) console.Take(*p);
    module.m_sent.clear();
  };
  // Answers the table's requests as the Data Manager would: the riders, then no passings yet.
  bool bLoaded = false;
  auto load = [&] {
    if (bLoaded) return;
    bool bAsked = false;
    for (const auto& p : module.m_sent) bAsked = bAsked || (p->m_nId == MSG_RUN_PASSINGS && p->m_To.nModuleId == 4);
    if (!bAsked) return;
    bLoaded = true;
    pump(Deliver(module, kDataManager, MSG_COMPETITOR_ADDED, Payload([](CZBBuffer& b) {
                   b.WriteInt(kRun).WriteUInt(kRiders);
                   for (int32_t n = 1; n <= kRiders; ++n) {
                     CBaseCompetitor c;
                     c.SetId(n);
                     c.SetNumber(std::to_string(n));
                     c.SetLastName("Rider");
                     c.SetCategory(1 + n % 2);
                     c.SetTransponder(0, 1000 + static_cast<uint32_t>(n));
                     c.Serialize(b, false);
                   }
                 })));
    pump(Deliver(module, kDataManager, MSG_RUN_PASSINGS, Payload([](CZBBuffer& b) { b.WriteInt(kRun).WriteUInt(0); })));
  };

  static const char* const kNames[] = {"lgView_Results", "lgView_QualifyResults", "lgView_RaceResults",
                                       "lgcycleView_QualifyResultsByCategory", "lgcycleView_RaceResultsByCategory",
                                       "lgView_AtTheLine"};
  static const char* const kTimelines[] = {"Finish", "Split", "Nowhere"};
  CFuzzScript in(pData, nSize);
  std::vector<std::unique_ptr<CBasePassing>> added;
  int32_t nNextId = 1;
  int64_t nTime = kStart;
  uint32_t nNextHandle = 1;
  for (int nSteps = 0; !in.AtEnd() && nSteps < 300; ++nSteps) {
    switch (in.Byte() % 8) {
      case 0:
      case 1: {
        const bool bModify = (in.Byte() & 1) != 0 && !added.empty();
        const uint8_t nCount = bModify ? 1 : 1 + in.Byte() % 4;
        std::vector<std::unique_ptr<CBasePassing>> batch;
        for (uint8_t i = 0; i < nCount; ++i) {
          std::unique_ptr<CBasePassing> p;
          if (bModify) {
            const CBasePassing& held = *added[in.Byte() % added.size()];
            p = std::make_unique<CBasePassing>(held.GetId());
            *p = held;
          } else {
            p = std::make_unique<CBasePassing>(nNextId++);
            const uint8_t nWho = in.Byte() % (kRiders + 1);
            p->SetCompetitorId(nWho == kRiders ? -1 : nWho + 1);
            p->SetTransponder(1000 + nWho + 1);
            p->SetTimelineId(1 + in.Byte() % 2);
            p->SetBits(in.Byte());
            p->SetCalculatedBits(in.Byte());
            p->SetPrimeCategoryId(-1);
          }
          nTime += static_cast<int64_t>(static_cast<int16_t>(in.UShort())) * 100000;
          p->SetTime(nTime);
          if (!bModify) {
            auto pCopy = std::make_unique<CBasePassing>(p->GetId());
            *pCopy = *p;
            added.push_back(std::move(pCopy));
          }
          batch.push_back(std::move(p));
        }
        pump(Deliver(module, kDataManager, bModify ? MSG_PASSING_MODIFIED : MSG_PASSINGS_ADDED, Payload([&](CZBBuffer& b) {
                       b.WriteInt(kRun).WriteUInt(static_cast<uint32_t>(batch.size()));
                       for (const auto& p : batch) p->Serialize(b, false);
                     })));
        break;
      }
      case 2: {
        CBaseCompetitor c;
        c.SetId(1 + in.Byte() % kRiders);
        c.SetNumber(std::to_string(c.GetId()));
        c.SetCategory(1 + in.Byte() % 3);
        c.SetFlags(in.Byte() & 1);
        c.SetStatus(in.Byte() % 7);
        c.SetTransponder(0, 1000 + static_cast<uint32_t>(c.GetId()));
        pump(Deliver(module, kDataManager, MSG_COMPETITOR_MODIFIED, Payload([&](CZBBuffer& b) {
                       b.WriteInt(kRun).WriteUInt(1);
                       c.Serialize(b, false);
                     })));
        break;
      }
      case 3: {
        const std::string strName = kNames[in.Byte() % 6];
        const uint8_t nOptions = in.Byte();
        const uint8_t nValues = in.Byte();
        CParameters params;
        params.Set("UniqueID", static_cast<uint32_t>(kRun));
        SConsoleView view;
        view.strName = strName;
        if (nOptions & 1) {
          params.Set("ShowHidden", "1");
          view.bShowHidden = true;
        }
        if (nOptions & 2) params.Set("SortType", std::to_string(nValues % 5));
        if (nOptions & 4) {
          params.Set("CategoryFilter", std::to_string(1 + (nValues >> 3) % 2));
          view.bFiltered = true;
        }
        if (nOptions & 8) params.Set("BunchAsTotal", "1");
        if (nOptions & 16) params.Set("ShowDNF", "0");
        if (nOptions & 32) params.Set("Timeline", kTimelines[(nValues >> 4) % 3]);
        const uint32_t nHandle = nNextHandle++;
        console.views[nHandle] = view;
        module.m_sent.clear();
        std::unique_ptr<CMessage> pReply = Deliver(module, kConsole, MSG_VIEW_OPEN, Payload([&](CZBBuffer& b) {
          b.WriteString(strName).WriteUInt(nHandle);
          params.Serialize(b, false);
        }));
        if (pReply) module.m_sent.insert(module.m_sent.begin(), std::move(pReply));
        load();
        pump(nullptr);
        break;
      }
      case 4: {
        if (console.views.empty()) break;
        auto it = console.views.begin();
        std::advance(it, in.Byte() % console.views.size());
        const uint32_t nHandle = it->first;
        const std::string strName = it->second.strName;
        console.views.erase(it);
        pump(Deliver(module, kConsole, MSG_VIEW_CLOSE, Payload([&](CZBBuffer& b) { b.WriteString(strName).WriteUInt(nHandle); })));
        break;
      }
      case 5:
        for (uint8_t n = in.Byte() % 16; n > 0; --n) module.OnTimer();
        pump(nullptr);
        break;
      case 6:
        nNow += static_cast<int64_t>(in.UShort()) * 100000;
        break;
      default: {
        const uint8_t nType = in.Byte() % 5;
        pump(DeliverRaceChange(module, nType, in.Byte(), 0));
        break;
      }
    }
    console.Check(*pTable);
  }
  for (const auto& entry : console.views) {
    const uint32_t nHandle = entry.first;
    const std::string strName = entry.second.strName;
    pump(Deliver(module, kConsole, MSG_VIEW_CLOSE, Payload([&](CZBBuffer& b) { b.WriteString(strName).WriteUInt(nHandle); })));
  }
  return 0;
}
