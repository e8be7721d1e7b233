#include "views/LapListView.h"

#include "platform/Clock.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"

namespace {

// A step lists at least this many laps, however short its time: every step moves on. And at
// most this many rows: what a step lists it also sends, which takes time of its own.
constexpr int kMinLapsPerStep = 64;
constexpr int kMaxRowsPerStep = 1000;

}  // namespace

void CLapListView::StartListing() {
  m_bListing = false;
  m_stepRows.RemoveAll();
  if (!m_pRun || !BeginListing()) return;
  DeleteAllRows();
  m_walk.clear();
  if (const CResultTable::CRowVector* pOrder = ListingOrder())
    for (const CResultRow* pRow : *pOrder) m_walk.push_back(pRow->GetCompetitorId());
  m_nRow = 0;
  m_nLap = 0;
  m_bRowBegun = false;
  m_nGeneration = m_pRun->GetLapGeneration();
  m_bListing = ListUntil(platform::MonotonicMicros() + GetStepMicros());
  m_stepRows.RemoveAll();
  BroadcastRows(kChangeAll, GetRows());
  if (m_bListing) RequestStep();
}

void CLapListView::FillStep(int64_t nDeadline) {
  if (!m_bListing) return;
  if (!m_pRun) {
    m_bListing = false;
    return;
  }
  // Laps read before may be gone: the listing starts again.
  if (m_pRun->GetLapGeneration() != m_nGeneration) {
    StartListing();
    return;
  }
  m_bListing = ListUntil(nDeadline);
  if (m_stepRows.GetCount() > 0) BroadcastRows(kChangeAdded, m_stepRows);
  m_stepRows.RemoveAll();
}

bool CLapListView::ListUntil(int64_t nDeadline) {
  int nLaps = 0;
  for (; m_nRow < m_walk.size(); ++m_nRow, m_nLap = 0, m_bRowBegun = false) {
    const CResultRow* pRow = m_pRun->FindRow(m_walk[m_nRow]);
    if (!pRow) continue;
    if (!m_bRowBegun) {
      if (!Lists(*pRow)) continue;
      ListRow(*pRow);
      m_bRowBegun = true;
    }
    const CObjectVector<CLapRow>& laps = pRow->GetLaps();
    for (; m_nLap < laps.GetCount(); ++m_nLap) {
      if (m_stepRows.GetCount() >= kMaxRowsPerStep) return true;
      if (++nLaps > kMinLapsPerStep && platform::MonotonicMicros() >= nDeadline) return true;
      ListLap(*pRow, *laps.ElementAt(m_nLap));
    }
    EndRow(*pRow);
  }
  return false;
}

void CLapListView::AddListed(CBaseViewRow* pRow) {
  // A row under a key already held replaces that one, which goes.
  if (CBaseViewRow* pOld = FindRow(pRow->m_nKey)) m_stepRows.Remove(pOld);
  pRow->Compact();
  AddRow(pRow);
  m_stepRows.Add(pRow);
}
