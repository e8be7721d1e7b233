#pragma once
// Views of one run inside a Result Manager driven on the test's thread, with its view service:
// the run (a race started by a flag, on a track with timelines) is in the snapshot; a console
// opens views by name and handle, and the riders and passings come when the test hands them
// over as the Data Manager would. What the console receives is applied to one reader per
// handle, so a test sees exactly what the console holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/BaseCategory.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/ResultViewConsole.h"
#include "views/ViewTestSupport.h"

namespace runviewtest {

using namespace tabletest;
using Options = std::vector<std::pair<const char*, const char*>>;
using Riders = std::vector<std::unique_ptr<CBaseCompetitor>>;

struct SRunViews {
  SRunViews() {
    resultconsole::StartRun(m, resultconsole::GreenFlagRace());
    // Every flag of the race is due.
    Table().SetClock([this] { return nNow; });
  }

  // Another console follows the run's rows: the table asks for the run's riders and passings,
  // which Load gives, before any view is open.
  void Follow() {
    m.Subscribe(Console(1), 1);
    m.Receive(Console(1), MSG_RESULT_ROWS, [](CMessage& msg) { msg.WriteUInt(kRun); });
  }
  // The console opens the view on the run; the definition (and the rows, when the table holds
  // the run's passings already) reach its reader.
  void Open(const char* pszName, uint32_t nHandle, const Options& options = {}) {
    resultconsole::OpenOnRun(m, pszName, nHandle, options);
    Pump();
  }
  void Close(uint32_t nHandle) {
    m.Receive(Console(0), MSG_VIEW_CLOSE, [&](CMessage& msg) { msg.WriteString("any").WriteUInt(nHandle); });
    Pump();
  }
  // The Data Manager's answer to the table's requests: the riders, then every passing.
  void Load(const Riders& riders, const Passings& passings) {
    AddRiders(riders);
    SendPassings(m, passings);
    Pump();
  }
  void AddRiders(const Riders& riders) {
    SendRiders(m, riders);
    Pump();
  }
  void AddCategory(int32_t nId, const std::string& strName) {
    m.FromDataManager(MSG_CATEGORY_ADDED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      CBaseCategory category;
      category.SetId(nId);
      category.SetName(strName);
      category.SetParentId(-1);
      category.Serialize(msg, false);
    });
    Pump();
  }
  // The table announces every row again (kind 0), as after a reload.
  void AnnounceAll() {
    Table().NotifyRows(kChangeAll);
    Pump();
  }
  void Pump() { resultconsole::PumpViews(m, readers); }

  const viewtest::CViewReader& View(uint32_t nHandle) { return readers[nHandle]; }
  // The column keys of the view's definition.
  std::vector<std::string> Keys(uint32_t nHandle) {
    std::vector<std::string> keys;
    for (const CZBColumn& c : readers[nHandle].Definition().columns) keys.push_back(c.m_sKey);
    return keys;
  }
  // A row's cells by column key.
  std::map<std::string, viewtest::SCell> Cells(uint32_t nHandle, uint32_t nKey) {
    return resultconsole::CellsByKey(readers[nHandle], nKey);
  }
  CResultTable& Table() { return RunTable(m); }

  SManager m{&resultconsole::MakeService};
  int64_t nNow = kStart + 3600 * kSecond;
  std::map<uint32_t, viewtest::CViewReader> readers;
};

// A rider with a name, as the header texts show it.
inline std::unique_ptr<CBaseCompetitor> NamedRider(int32_t nId, const std::string& strName, bool bHidden = false) {
  auto p = Rider(nId, 1, static_cast<uint32_t>(1000 + nId));
  p->SetLastName(strName);
  p->SetNumber(std::to_string(10 + nId));
  if (bHidden) p->SetFlags(CBaseCompetitor::kFlagHidden);
  return p;
}

}  // namespace runviewtest
