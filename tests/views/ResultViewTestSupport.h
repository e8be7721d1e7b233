#pragma once
// Result views inside a Result Manager driven on the test's thread, as a console sees them: a
// race on a 1 km track (started by a green flag unless the setup says otherwise), one console
// that opens views by name under its own handles and keeps a reader per handle. The first open
// makes the run's table load; the Data Manager stand-in answers with the fixture's riders and
// passings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataclient/Data.h"
#include "foundation/Languages.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/DataViewService.h"
#include "views/ViewTestSupport.h"

namespace resultviewtest {

using namespace tabletest;
using Options = std::vector<std::pair<const char*, const char*>>;
using Riders = std::vector<std::unique_ptr<CBaseCompetitor>>;

inline std::unique_ptr<CViewService> MakeService(CBaseModule* pManager, CData* pData, CPracticeTable* pPractice) {
  return CreateDataViewService(pManager, pData, pPractice);
}

inline std::string Tr(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// The keys of a console's view in the view's own order: a complete set gives its order, added
// rows follow at the end, removed rows leave.
inline std::vector<uint32_t> OrderOf(const viewtest::CViewReader& reader) {
  std::vector<uint32_t> keys;
  for (const auto& message : reader.Messages()) {
    if (message.nId == MSG_VIEW_ROWS) keys.clear();
    for (const auto& row : message.rows) {
      if (message.nId == MSG_VIEW_ROWS_REMOVED)
        keys.erase(std::remove(keys.begin(), keys.end(), row.nKey), keys.end());
      else if (message.nId != MSG_VIEW_ROWS_MODIFIED)
        keys.push_back(row.nKey);
    }
  }
  return keys;
}

inline SRunSetup StartedRace() {
  SRunSetup race;
  race.nFlags |= CBaseRun::kFlagStartFlag;
  return race;
}

struct SViewedRun {
  explicit SViewedRun(const SRunSetup& run = StartedRace(), const STrackSetup& track = STrackSetup()) {
    m.Bind();
    m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(track, run));
    m.Clear();
    m.Subscribe(Console(0), 1);
  }
  virtual ~SViewedRun() = default;

  // What the Data Manager stand-in answers when the table asks for the run.
  virtual Riders MakeRiders() = 0;
  virtual Passings MakePassings() = 0;

  void Open(const char* pszName, uint32_t nHandle, const Options& options = {}) {
    m.Receive(Console(0), MSG_VIEW_OPEN, [&](CMessage& msg) {
      msg.WriteString(pszName).WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", static_cast<uint32_t>(kRun));
      for (const auto& [pszKey, pszValue] : options) params.Set(pszKey, pszValue);
      params.Serialize(msg, false);
    });
    if (!m.SentTo(kDataManager, MSG_RUN_PASSINGS).empty()) Load();
    Pump();
  }
  void Load() {
    const Riders riders = MakeRiders();
    m.FromDataManager(MSG_COMPETITOR_ADDED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      msg.WriteUInt(static_cast<uint32_t>(riders.size()));
      for (const auto& p : riders) p->Serialize(msg, false);
    });
    Reload();
  }
  // The run's passings as the Data Manager sends them whole.
  void Reload() {
    const Passings passings = MakePassings();
    m.FromDataManager(MSG_RUN_PASSINGS, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      WritePassings(msg, passings);
    });
  }
  void AddPassings(const Passings& passings) {
    m.FromDataManager(MSG_PASSINGS_ADDED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      WritePassings(msg, passings);
    });
    Pump();
  }
  void ModifyRider(const CBaseCompetitor& rider) {
    m.FromDataManager(MSG_COMPETITOR_MODIFIED, [&](CMessage& msg) {
      msg.WriteInt(kRun);
      msg.WriteUInt(1);
      const_cast<CBaseCompetitor&>(rider).Serialize(msg, false);
    });
    // The table recalculates, and tells its changed rows, on its next ticks.
    Tick(10);
  }
  void Tick(int n) {
    for (int i = 0; i < n; ++i) m.Module().OnTimer();
    Pump();
  }
  // Hands what the console got to the reader of each handle.
  void Pump() {
    for (const rmtest::SSeen& s : m.SentTo(Console(0))) {
      CZBBuffer b;
      b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      b.Rewind();
      const uint32_t nHandle = b.GetUInt();
      readers[nHandle].Apply(s.nId, s.payload.data(), s.payload.size());
      sent[nHandle].push_back({s.nId, std::vector<uint8_t>(s.payload.begin() + 4, s.payload.end())});
    }
    m.Clear();
  }
  // A row's cells by column key.
  std::map<std::string, viewtest::SCell> Cells(uint32_t nHandle, uint32_t nKey) {
    std::map<std::string, viewtest::SCell> cells;
    const viewtest::CViewReader& reader = readers[nHandle];
    const auto& row = reader.Rows().at(nKey);
    for (size_t i = 0; i < reader.Definition().columns.size(); ++i)
      cells[reader.Definition().columns[i].m_sKey] = row.cells.at(i);
    return cells;
  }
  // The keys the console holds, ascending.
  std::vector<uint32_t> Keys(uint32_t nHandle) {
    std::vector<uint32_t> keys;
    for (const auto& entry : readers[nHandle].Rows()) keys.push_back(entry.first);
    return keys;
  }
  CResultTable& Table() { return *static_cast<CResultTable*>(m.Data().FindRun(kRun)); }

  SManager m{&MakeService};
  std::map<uint32_t, viewtest::CViewReader> readers;
  // What each handle got, as message id and the bytes after the handle.
  std::map<uint32_t, std::vector<std::pair<uint16_t, std::vector<uint8_t>>>> sent;
};

}  // namespace resultviewtest
