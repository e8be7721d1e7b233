#include "views/RaceDataViews.h"

#include <set>
#include <string>

#include "dataclient/Data.h"
#include "foundation/IdText.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "model/BaseTrack.h"
#include "model/BaseTxTranslation.h"
#include "views/ViewData.h"

namespace {

constexpr uint8_t kDeletedFlag = 0x01;
constexpr uint8_t kNoDecimals = CBaseViewRow::kDefaultDecimals;

// The data's template objects, which carry default settings and are no race data.
bool IsTemplateName(const std::string& strName) {
  return strName == "Def@ult Track Properties" || strName == "Def@ult Event Properties" ||
         strName == "Def@ult Run Properties" || strName == "Def@ult Merge Properties";
}

template <class TObject>
bool IsListedAtOpen(const TObject& object) {
  return (object.GetFlags() & kDeletedFlag) == 0 && !IsTemplateName(object.GetName());
}

// Additional texts: one cell per user field column, empty where the object has fewer.
template <class TObject>
void AddAdditionalCells(CBaseViewRow& row, int nFieldColumns, const TObject& object) {
  for (int i = 0; i < nFieldColumns; ++i) row.AddStringCell(object.GetAdditional(i));
}

// One object's change, sent as a one-row message of its kind. Kind 1 makes the row (when the
// filter passes it); kinds 2 and 3 need a row; a removed row leaves the view once sent.
template <class TRow, class TObject>
void ApplyChange(CBaseView& view, CViewData* pData, int nFieldColumns, int32_t nKind, TObject* pObject, uint32_t nKey,
                 bool bPasses, bool bFixedDate = false) {
  if (!pObject) return;
  TRow* pRow = nullptr;
  if (nKind == kChangeAdded) {
    if (!bPasses) return;
    pRow = new TRow(nKey, pObject, nFieldColumns, bFixedDate);
    view.AddRow(pRow);
  } else if (nKind == kChangeModified || nKind == kChangeRemoved) {
    pRow = static_cast<TRow*>(view.FindRow(nKey));
    if (!pRow) return;
    pRow->m_pObject = pObject;
  } else {
    return;
  }
  pRow->Fill(pData);
  view.BroadcastRow(nKind, pRow);
  if (nKind == kChangeRemoved) view.RemoveRow(pRow);
}

uint32_t Key(int32_t nId) { return static_cast<uint32_t>(nId); }
int32_t Bit(uint32_t nFlags, int nBit) { return static_cast<int32_t>((nFlags >> nBit) & 1u); }

}  // namespace

void CRaceDataListView::Reload() {
  DeleteAllRows();
  BuildRows(DataClient());
  BroadcastRows(kChangeAll, m_Rows);
}

void CRaceDataListView::AddUserFieldColumns(int nKind) {
  const int nBefore = m_Columns.GetCount();
  AddFieldColumns(nKind);
  m_nFieldColumns = m_Columns.GetCount() - nBefore;
}

CData* CRaceDataListView::DataClient() const { return m_pData ? m_pData->GetDataClient() : nullptr; }

// --- tracks ----------------------------------------------------------------------------------

void CTrackView::Generate() {
  uint32_t nFilter = 0;
  if (m_Parameters.Get("TrackID", nFilter)) m_nTrackFilter = static_cast<int32_t>(nFilter);
  CData* pClient = DataClient();
  if (pClient) CTracksObserver::Attach(pClient);
  AddColumn(kCellDWord, "lgHeader_UniqueID", 50, 0, false, false);
  AddColumn(kCellText, "lgHeader_Name", 120, 0, false, false);
  AddColumn(kCellText, "lgHeader_Venue", 50, 0, false, false);
  AddColumn(kCellDouble, "lgHeader_Length", 50, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_No_Of_Decimals", 30, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_Photo_Sep", 40, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_Photo_TimeOut", 40, 1, false, false);
  AddUserFieldColumns(0);
  BuildRows(pClient);
}

bool CTrackView::Passes(const CBaseTrack* pTrack) const { return m_nTrackFilter == -1 || m_nTrackFilter == pTrack->GetId(); }

void CTrackView::BuildRows(CData* pClient) {
  if (!pClient) return;
  for (const auto& entry : pClient->GetTracks()) {
    CBaseTrack* pTrack = entry.second;
    if (!IsListedAtOpen(*pTrack) || !Passes(pTrack)) continue;
    auto* pRow = new CTrackViewRow(Key(pTrack->GetId()), pTrack, m_nFieldColumns);
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
}

void CTrackView::OnNotify(int32_t nKind, CBaseTrack* pTrack, int64_t) {
  if (nKind == kChangeAll) return Reload();
  if (pTrack) ApplyChange<CTrackViewRow>(*this, m_pData, m_nFieldColumns, nKind, pTrack, Key(pTrack->GetId()), Passes(pTrack));
}

void CTrackViewRow::Fill(CViewData*) {
  Clear();
  const CBaseTrack& track = *m_pObject;
  AddDWordCell(Key(track.GetId()));
  AddStringCell(track.GetName());
  AddStringCell(track.GetVenue());
  AddDoubleCell(track.GetLength());
  AddIntegerCell(track.GetDecimals());
  AddDWordCell(track.GetPhotocellSeparation());
  AddDWordCell(track.GetPhotocellTimeout());
  AddAdditionalCells(*this, m_nFieldColumns, track);
}

// --- events ----------------------------------------------------------------------------------

void CEventView::Generate() {
  m_Parameters.Get("UseDutchLocale", m_nFixedDate);
  uint32_t nFilter = 0;
  if (m_Parameters.Get("EventID", nFilter)) m_nEventFilter = static_cast<int32_t>(nFilter);
  CData* pClient = DataClient();
  if (pClient) CEventsObserver::Attach(pClient);
  AddColumn(kCellDWord, "lgHeader_UniqueID", 40, 1, false, false);
  AddColumn(kCellDWord, "lgcycleHeader_CourseID", 40, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_ParentEventID", 40, 1, false, false);
  AddColumn(kCellText, "lgHeader_Name", 120, 0, true, false);
  AddColumn(kCellText, "lgHeader_ShortName", 50, 0, true, false);
  AddColumn(kCellDate, "lgHeader_Date", 80, 0, true, false);
  AddColumn(kCellDWord, "lgHeader_Sport", 40, 1, false, false);
  AddUserFieldColumns(1);
  BuildRows(pClient);
}

bool CEventView::Passes(const CBaseEvent* pEvent) const {
  return m_nEventFilter == -1 || m_nEventFilter == pEvent->GetId() || m_nEventFilter == pEvent->GetParentId();
}

void CEventView::BuildRows(CData* pClient) {
  if (!pClient) return;
  for (const auto& entry : pClient->GetEvents()) {
    CBaseEvent* pEvent = entry.second;
    if (!IsListedAtOpen(*pEvent) || !Passes(pEvent)) continue;
    auto* pRow = new CEventViewRow(Key(pEvent->GetId()), pEvent, m_nFieldColumns, m_nFixedDate != 0);
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
}

void CEventView::OnNotify(int32_t nKind, CBaseEvent* pEvent, int64_t) {
  if (nKind == kChangeAll) return Reload();
  if (pEvent)
    ApplyChange<CEventViewRow>(*this, m_pData, m_nFieldColumns, nKind, pEvent, Key(pEvent->GetId()), Passes(pEvent), m_nFixedDate != 0);
}

void CEventViewRow::Fill(CViewData*) {
  Clear();
  const CBaseEvent& event = *m_pObject;
  AddDWordCell(Key(event.GetId()));
  AddDWordCell(Key(event.GetTrackId()));
  AddDWordCell(Key(event.GetParentId()));
  AddStringCell(event.GetName());
  AddStringCell(event.GetShortName());
  AddDateCell(event.GetStartDate());
  AddIntegerCell(event.GetExtraValue());
  AddAdditionalCells(*this, m_nFieldColumns, event);
}

// --- runs ------------------------------------------------------------------------------------

void CRunView::Generate() {
  CData* pClient = DataClient();
  if (pClient) CRunsObserver::Attach(pClient);
  AddColumn(kCellDWord, "lgHeader_UniqueID", 40, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_EventID", 40, 1, false, false);
  AddColumn(kCellText, "lgHeader_Name", 100, 0, false, false);
  AddColumn(kCellInteger, "lgHeader_IsRunning", 40, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_HasData", 40, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_Type", 40, 0, false, false);
  AddColumn(kCellInteger, "lgHeader_Count_First_Passing", 40, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Count_During_Yellow", 40, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Staggered_Start", 40, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Start_On_Green", 40, 1, false, false);
  AddColumn(kCellTime, "lgHeader_Minimum_Laptime", 40, 1, false, false);
  AddColumn(kCellDateTime, "lgHeader_DateTime", 100, 1, false, false);
  AddColumn(kCellText, "lgHeader_Preamble", 40, 0, false, false);
  AddColumn(kCellText, "lgHeader_InEvents", 200, 0, false, false);
  AddUserFieldColumns(2);
  BuildRows(pClient);
}

void CRunView::BuildRows(CData* pClient) {
  if (!pClient) return;
  for (const auto& entry : pClient->GetRuns()) {
    CBaseRun* pRun = entry.second;
    if ((pRun->GetFlags() & kDeletedFlag) != 0 || IsTemplateName(pRun->GetName())) continue;
    auto* pRow = new CRunViewRow(Key(pRun->GetId()), pRun, m_nFieldColumns);
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
}

void CRunView::OnNotify(int32_t nKind, CBaseRun* pRun, int64_t) {
  if (nKind == kChangeAll) return Reload();
  if (pRun) ApplyChange<CRunViewRow>(*this, m_pData, m_nFieldColumns, nKind, pRun, Key(pRun->GetId()), true);
}

std::string CRunView::EventChainText(CViewData* pData, const CBaseRun& run) {
  std::string strText;
  if (!pData) return strText;
  std::set<int32_t> named;
  for (CBaseEvent* pEvent = pData->FindEvent(Key(run.GetEventId())); pEvent;
       pEvent = pData->FindEvent(Key(pEvent->GetParentId()))) {
    if (!named.insert(pEvent->GetId()).second) break;
    if (!strText.empty()) strText += ", ";
    strText += pEvent->GetName();
  }
  return strText;
}

void CRunViewRow::Fill(CViewData* pData) {
  Clear();
  const CBaseRun& run = *m_pObject;
  const uint32_t nFlags = run.GetFlags();
  AddDWordCell(Key(run.GetId()));
  AddDWordCell(Key(run.GetEventId()));
  AddStringCell(run.GetName());
  AddIntegerCell(Bit(nFlags, 1));
  AddIntegerCell(Bit(nFlags, 2));
  AddIntegerCell(run.GetType());
  AddIntegerCell(Bit(nFlags, 3));
  AddIntegerCell(Bit(nFlags, 4));
  AddIntegerCell(Bit(nFlags, 6));
  AddIntegerCell(Bit(nFlags, 5));
  AddTimeCell(run.GetMinimumLapTime(), 0, kNoDecimals, nullptr, 0, 0);
  AddDateTimeCell(run.GetDateTime());
  AddStringCell(run.GetPreamble());
  AddStringCell(CRunView::EventChainText(pData, run));
  AddAdditionalCells(*this, m_nFieldColumns, run);
}

// --- merges ----------------------------------------------------------------------------------

void CMergeView::Generate() {
  CData* pClient = DataClient();
  if (pClient) CMergesObserver::Attach(pClient);
  AddColumn(kCellDWord, "lgHeader_UniqueID", 40, 1, false, false);
  AddColumn(kCellDWord, "lgcycleHeader_CourseID", 40, 1, false, false);
  AddColumn(kCellText, "lgHeader_Name", 120, 0, false, false);
  BuildRows(pClient);
}

void CMergeView::BuildRows(CData* pClient) {
  if (!pClient) return;
  for (const auto& entry : pClient->GetMerges()) {
    CBaseMerge* pMerge = entry.second;
    if (!IsListedAtOpen(*pMerge)) continue;
    auto* pRow = new CMergeViewRow(Key(pMerge->GetId()), pMerge, 0);
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
}

void CMergeView::OnNotify(int32_t nKind, CBaseMerge* pMerge, int64_t) {
  if (nKind == kChangeAll) return Reload();
  if (pMerge) ApplyChange<CMergeViewRow>(*this, m_pData, m_nFieldColumns, nKind, pMerge, Key(pMerge->GetId()), true);
}

void CMergeViewRow::Fill(CViewData*) {
  Clear();
  const CBaseMerge& merge = *m_pObject;
  AddDWordCell(Key(merge.GetId()));
  // A merge's track is that of its event's root event, as the data client links it.
  AddDWordCell(merge.GetTrack() ? Key(merge.GetTrack()->GetId()) : 0xFFFFFFFFu);
  AddStringCell(merge.GetName());
}

// --- transponder translations ----------------------------------------------------------------

void CTxTranslationView::Generate() {
  CData* pClient = DataClient();
  if (pClient) CTxTranslationsObserver::Attach(pClient);
  AddColumn(kCellText, "lgHeader_ShortNr", 60, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_TransponderNr", 110, 1, false, false);
  AddColumn(kCellText, "lgHeader_TransponderNrFormatted", 110, 1, false, false);
  BuildRows(pClient);
}

void CTxTranslationView::BuildRows(CData* pClient) {
  if (!pClient) return;
  for (const auto& entry : pClient->GetTxTranslations()) {
    auto* pRow = new CTxTranslationViewRow(Key(entry.second->GetId()), entry.second, 0);
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
}

void CTxTranslationView::OnNotify(int32_t nKind, CBaseTxTranslation* pTranslation, int64_t) {
  if (nKind == kChangeAll) return Reload();
  if (pTranslation)
    ApplyChange<CTxTranslationViewRow>(*this, m_pData, m_nFieldColumns, nKind, pTranslation, Key(pTranslation->GetId()), true);
}

void CTxTranslationViewRow::Fill(CViewData*) {
  Clear();
  const CBaseTxTranslation& translation = *m_pObject;
  AddStringCell(translation.GetShortNr());
  AddDWordCell(Key(translation.GetId()));
  char sz[16];
  AddTextCell(FormatTransponder(sz, sizeof sz, Key(translation.GetId())));
}
