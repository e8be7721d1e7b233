/*
 * Keeps two live tables for timekeepers: transponders seen in a run that belong to no competitor,
 * and the position and timeline marks of each competitor. Both views work alike: Generate makes
 * the columns and first rows, and a notice runs Update, which brings rows in line with the run's
 * records and notes the differences in m_changes, after which the handler sends them. Rows are
 * keyed by transponder number in the first and by competitor id in the second.
 */
#include "views/TimekeeperViews.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/BoundedFormat.h"
#include "foundation/IdText.h"
#include "model/BaseCompetitor.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "model/BaseTxTranslation.h"
#include "results/ResultRow.h"
#include "views/ViewData.h"

namespace {

// The competitor texts of the sequencer carry this mark.
constexpr uint8_t kCompetitorMark = 16;
// The longest short number and timeline caption shown; a longer one is left empty.
constexpr size_t kMaxShortNr = 15;
// A caption above this length is dropped whole, not cut, and the column is then made without a
// caption.
constexpr size_t kMaxCaption = 31;

}  // namespace

// --- transponders of no competitor -------------------------------------------------------------

void CUnrelatedTxView::Generate() {
  if (!GenerateBase()) return;
  AddColumnGroup("lgLabel_General_Columns");
  AddColumn(kCellDWord, "lgHeader_Car_Transponders", 100, 1, false, false);
  AddColumn(kCellTime, "lgHeader_TimeOfDay", 100, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Passing_Count", 60, 1, false, false);
  AddColumn(kCellText, "lgHeader_Timeline", 100, 0, false, false);
  // The first rows are recorded as changes by Update and then discarded, so they do not go out
  // again as additions with the next notice.
  if (!m_pRun->IsLoading()) {
    Update(kChangeAll);
    m_changes.Discard();
  }
}

// Takes one record into the view: a known transponder has its row refilled and noted as modified,
// a new one gets a row that is filled before it is added. The row is found by transponder number,
// so applying a record twice makes no second row.
void CUnrelatedTxView::Apply(const CUnrelatedTx& record) {
  auto* pRow = static_cast<CUnrelatedTxRow*>(FindRow(record.nTransponder));
  if (pRow) {
    pRow->m_record = record;
    pRow->Fill(m_pData);
    m_changes.Modified(pRow);
    return;
  }
  pRow = new CUnrelatedTxRow(record, this);
  pRow->Fill(m_pData);
  AddRow(pRow);
  m_changes.Added(pRow);
}

void CUnrelatedTxView::Update(int32_t nKind) {
  if (!m_pRun) return;
  const CObjectMap<uint32_t, CUnrelatedTx>& records = m_pRun->GetUnrelatedTransponders();
  if (nKind == kChangeAll) {
    // Transponders the table no longer holds leave; the rest end in ascending number.
    std::vector<CBaseViewRow*> rows(m_Rows.begin(), m_Rows.end());
    // Walks a copy of the row list, so that rows can leave m_Rows while the loop runs.
    for (CBaseViewRow* pRow : rows)
      if (!records.Lookup(pRow->m_nKey)) m_changes.Removed(pRow);
    for (const auto& entry : records) Apply(*entry.second);
    std::vector<CBaseViewRow*> ordered(m_Rows.begin(), m_Rows.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const CBaseViewRow* a, const CBaseViewRow* b) { return a->m_nKey < b->m_nKey; });
    // Rows are put back in sorted order after the new ones are in, since Apply does not look for a
    // new row's place.
    m_Rows.RemoveAll();
    for (CBaseViewRow* pRow : ordered) m_Rows.Add(pRow);
  } else if (nKind == kChangeAdded || nKind == kChangeModified) {
    // The records the passings changed; all of them when the table names none.
    const std::vector<CUnrelatedTx*>& changed = m_pRun->GetChangedUnrelatedTransponders();
    if (changed.empty()) {
      for (const auto& entry : records) Apply(*entry.second);
    } else {
      std::vector<const CUnrelatedTx*> sorted(changed.begin(), changed.end());
      // Applying in ascending number makes the result independent of the order in which the
      // passings changed the records.
      std::sort(sorted.begin(), sorted.end(),
                [](const CUnrelatedTx* a, const CUnrelatedTx* b) { return a->nTransponder < b->nTransponder; });
      for (const CUnrelatedTx* p : sorted) Apply(*p);
    }
  }
}

// A full update sends the whole set, other kinds send only what was noted. For a removal notice
// Update itself notes nothing, as transponders leave through a full update.
void CUnrelatedTxView::OnUnknownTransponders(int32_t nKind, CResultsSubject*, int64_t) {
  Update(nKind);
  if (nKind == kChangeAll)
    m_changes.Send(kChangeAll);
  else
    m_changes.SendInOrder({kChangeRemoved, kChangeAdded, kChangeModified});
}

void CUnrelatedTxRow::Fill(CViewData* pData) {
  Clear();
  std::string strNumber;
  // A translated transponder shows its short number, an untranslated one its formatted number. A
  // short number of 16 characters or more leaves the text empty and does not fall back to the
  // formatted number.
  if (const CBaseTxTranslation* pTranslation = pData ? pData->FindTxTranslation(m_record.nTransponder) : nullptr) {
    strNumber = pTranslation->GetShortNr();
    if (strNumber.size() > kMaxShortNr) strNumber.clear();
  } else {
    char sz[16];
    strNumber = FormatTransponder(sz, sizeof sz, m_record.nTransponder);
  }
  AddDWordCell(m_record.nTransponder, 0, strNumber.c_str());
  AddTimeCell(m_record.nLastPassingTime, 0, kDefaultDecimals, nullptr, 0, 0);
  AddIntegerCell(static_cast<int32_t>(m_record.nCount));
  const CBaseTrack* pTrack = m_pView->GetTrack();
  const CBaseTimeline* pTimeline = pTrack ? pTrack->FindTimeline(static_cast<uint32_t>(m_record.nLastTimelineId)) : nullptr;
  // Shown when the run has no track or the track does not know the record's last timeline.
  AddStringCell(pTimeline ? pTimeline->GetName() : std::string("??"));
}

// --- where each rider is -----------------------------------------------------------------------

void CSequencerView::Generate() {
  if (!GenerateBase()) return;
  AddColumnGroup("lgLabel_General_Columns");
  AddColumn(kCellDWord, "lgHeader_Pos", 45, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_Marker", 0, 1, false, false);
  AddColumnGroup("lgLabel_Competitor_Columns");
  AddColumn(kCellText, "lgHeader_No", 40, 1, false, false);
  AddColumn(kCellText, "lgHeader_First_Name", 60, 0, false, false);
  AddColumn(kCellText, "lgHeader_Last_Name", 100, 0, false, false);
  AddColumn(kCellText, "lgHeader_Name", 130, 0, false, false);
  // The marks follow the columns made here, whatever the track's timelines become.
  m_nTimelineCount = 0;
  if (CBaseTrack* pTrack = GetTrack()) {
    for (CBaseTimeline* pTimeline : pTrack->GetTimelineList()) {
      char szKey[32];
      // The key uses the timeline's own order, not a running count: order 3 gives "Timeline3".
      FormatBounded(szKey, sizeof szKey, "Timeline%d", static_cast<int>(pTimeline->GetOrder()));
      std::string strCaption = pTimeline->GetShortName();
      if (strCaption.size() > kMaxCaption) strCaption.clear();
      AddColumn(kCellDWord, szKey, 40, 1, false, false, strCaption.empty() ? nullptr : strCaption.c_str());
      ++m_nTimelineCount;
    }
  }
  if (!m_pRun->IsLoading()) {
    Update(kChangeAll);
    m_changes.Discard();
  }
}

void CSequencerView::Update(int32_t nKind) {
  // The range test relies on kChangeAll being the lowest kind and kChangeRemoved the highest.
  if (!m_pRun || nKind < kChangeAll || nKind > kChangeRemoved) return;
  // A full update compares the view with all rows of the run, other kinds touch only the rows the
  // run names as changed.
  const CObjectMap<int32_t, CResultRow>& rows = nKind == kChangeAll ? m_pRun->GetRows() : m_pRun->GetChangedRows();
  if (nKind == kChangeAll) {
    std::vector<CBaseViewRow*> held(m_Rows.begin(), m_Rows.end());
    for (CBaseViewRow* pRow : held)
      if (!rows.Lookup(static_cast<int32_t>(pRow->m_nKey))) m_changes.Removed(pRow);
  }
  // The table names rows that may not have changed: only those that did are sent.
  const bool bCompare = nKind != kChangeAll;
  // BeginRefill and EndRefill enclose the whole loop and the sort, and both run only for partial
  // updates.
  if (bCompare) m_changes.BeginRefill();
  for (const auto& entry : rows) {
    CResultRow* pResultRow = entry.second;
    const uint32_t nKey = static_cast<uint32_t>(pResultRow->GetCompetitorId());
    auto* pRow = static_cast<CSequencerViewRow*>(FindRow(nKey));
    if (nKind == kChangeRemoved) {
      if (pRow) m_changes.Removed(pRow);
      continue;
    }
    if (!pRow) {
      // A new row is noted as added and skips Refilling, as it has no earlier content to compare.
      pRow = new CSequencerViewRow(nKey, this, pResultRow);
      pRow->Fill(m_pData);
      AddRow(pRow);
      m_changes.Added(pRow);
      continue;
    }
    // Must come before the row is touched, while it still holds its old cells.
    if (bCompare) m_changes.Refilling(pRow);
    pRow->SetResultRow(pResultRow);
    pRow->Fill(m_pData);
  }
  // Sorting waits for the loop to end because Fill is what sets the positions it sorts by.
  SortByPosition();
  if (bCompare) m_changes.EndRefill();
}

void CSequencerView::SortByPosition() {
  // Positions first (none, 0xFFFF, last), equal positions by key: one order for every send.
  std::vector<CBaseViewRow*> ordered(m_Rows.begin(), m_Rows.end());
  // Rows with position 2 and key 9, position 2 and key 4, and no position with key 1 end in the
  // key order 4, 9, 1.
  std::stable_sort(ordered.begin(), ordered.end(), [](const CBaseViewRow* a, const CBaseViewRow* b) {
    return a->m_nPosition != b->m_nPosition ? a->m_nPosition < b->m_nPosition : a->m_nKey < b->m_nKey;
  });
  m_Rows.RemoveAll();
  for (CBaseViewRow* pRow : ordered) m_Rows.Add(pRow);
}

void CSequencerView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  Update(nKind);
  if (nKind == kChangeAll)
    m_changes.Send(kChangeAll);
  else
    m_changes.SendInOrder({kChangeAdded, kChangeModified, kChangeRemoved});
}

// Works from the result row alone. Without one the row has no position, state 0, empty names and
// zero marks, but still a cell for each column.
void CSequencerViewRow::Fill(CViewData*) {
  Clear();
  const CResultRow* pRow = m_pResultRow;
  m_nPosition = pRow ? pRow->GetPosition(m_nSortMethod) : kNoPosition;
  AddIntegerCell(m_nPosition);
  AddIntegerCell(pRow ? pRow->GetStateCode() : 0);
  const CBaseCompetitor* pCompetitor = pRow ? pRow->GetCompetitor() : nullptr;
  AddStringCell(pCompetitor ? pCompetitor->GetNumber() : std::string(), kCompetitorMark);
  AddStringCell(pCompetitor ? pCompetitor->GetFirstName() : std::string(), kCompetitorMark);
  AddStringCell(pCompetitor ? pCompetitor->GetLastName() : std::string(), kCompetitorMark);
  AddStringCell(pCompetitor ? pCompetitor->GetDriverName(255) : std::string(), kCompetitorMark);
  // Track marks, then pit marks, as many as the view has timeline columns.
  int nWritten = 0;
  if (pRow) {
    // With three timeline columns, two track marks and two pit marks, the cells are both track
    // marks and the first pit mark; the last pit mark is dropped.
    for (const std::vector<uint8_t>* pMarks : {&pRow->GetTrackMarks(), &pRow->GetPitMarks()})
      for (uint8_t nMark : *pMarks)
        if (nWritten < m_nTimelineCount) {
          AddDWordCell(nMark);
          ++nWritten;
        }
  }
  // Pads with zeros up to the column count: one mark for three columns gives the mark, 0, 0.
  for (; nWritten < m_nTimelineCount; ++nWritten) AddDWordCell(0);
}
