#include "results/ResultTable.h"

#include <algorithm>
#include <cstdio>

#include "dataclient/Data.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BasePassing.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "model/ModifyCompetitor.h"
#include "results/ResultManager.h"
#include "results/ResultMessages.h"
#include "results/ResultTime.h"
#include "results/SectionResult.h"

namespace {

constexpr uint8_t kTimelineLapLine = 0x02;
constexpr uint32_t kFlagsInForceMask = 0x00FF0000;

bool IsPhotocellKind(uint8_t nKind) {
  return nKind == CLapRow::kKindPhotocell1 || nKind == CLapRow::kKindPhotocell2 || nKind == CLapRow::kKindPhotocell3;
}

// The later of two flag laps; the first (the category's own) on a tie.
CLapRow* Later(CLapRow* pOwn, CLapRow* pAll) {
  if (!pAll) return pOwn;
  if (!pOwn) return pAll;
  const int64_t nOwn = pOwn->GetPassingTime(), nAll = pAll->GetPassingTime();
  if (!HasTime(nAll)) return pOwn;
  if (!HasTime(nOwn)) return pAll;
  return nAll > nOwn ? pAll : pOwn;
}

CLapRow* Lookup(const std::map<int32_t, CLapRow*>& laps, int32_t nKey) {
  auto it = laps.find(nKey);
  return it == laps.end() ? nullptr : it->second;
}

// A category's entry, or the every-category (-1) entry when that is later.
CLapRow* LookupWithAll(const std::map<int32_t, CLapRow*>& laps, int32_t nKey) {
  CLapRow* pOwn = Lookup(laps, nKey);
  return nKey == -1 ? pOwn : Later(pOwn, Lookup(laps, -1));
}

}  // namespace

CResultTable::CResultTable(CBaseModule* pModule, CData* pData)
    : CRMRun(pModule, pData),
      m_pResultClients(std::make_unique<CClientList>(pModule)),
      m_pPassingClients(std::make_unique<CClientList>(pModule)),
      m_pPlaceholderLap(std::make_unique<CLapRow>()) {
  m_pCurrentFlagLap = m_pPlaceholderLap.get();
  m_pLatestFlagLap = m_pPlaceholderLap.get();
}

CResultTable::~CResultTable() {
  DeleteLaps();
  DeleteRows();
  ResetResults();
  // Leave the competitors while the whole table still stands.
  if (CCompetitorsObserver::IsAttachedTo(this)) CCompetitorsObserver::Unsubscribe(this);
}

void CResultTable::Log(const char* pszLabel, const std::string& strText, uint8_t nPriority) {
  if (m_pModule) m_pModule->Log(pszLabel, strText, nPriority, 0);
}

// --- listeners -----------------------------------------------------------------------------

bool CResultTable::IsActive() const {
  return CResultsSubject::GetObserverCount() > 0 || m_pResultClients->CountClients() > 0 ||
         m_pPassingClients->CountClients() > 0;
}

bool CResultTable::Activate() {
  if (m_bStarted) return true;
  if (!GetEvent() || !GetTrack()) return false;
  m_bStarted = true;
  m_bLoading = true;
  CCompetitorsObserver::Attach(this);
  if (CBaseCompetitorContainer* pContainer = GetCompetitorContainer())
    for (const auto& entry : pContainer->GetCompetitors()) AddRow(entry.second);
  RequestPassings();
  m_nRecalculationCountdown = 0;
  return true;
}

void CResultTable::FinishActivation() {
  // Passings the run already follows are not asked for again: take them as they are.
  if (m_bStarted && m_bLoading && ArePassingsLoaded()) OnAllPassings();
}

void CResultTable::Release() {
  if (!m_bStarted || IsActive()) return;
  m_bStarted = false;
  m_autoFinishesAsked.clear();
  m_timeTrialStartsAsked.clear();
  // Rows and laps point at competitors and passings: they go first.
  DeleteLaps();
  DeleteRows();
  ResetResults();
  m_pPassingQueue.reset();
  m_nRecalculationCountdown = 0;
  m_bLoading = false;
  if (CCompetitorsObserver::IsAttachedTo(this)) CCompetitorsObserver::Unsubscribe(this);
  ReleasePassings();
}

void CResultTable::AddObserver(CResultsObserver* pObserver) {
  const bool bActive = Activate();
  // The observer is added whatever activation gave: it hears of the table once it can work.
  CResultsSubject::AddObserver(pObserver);
  if (bActive) FinishActivation();
}

int CResultTable::RemoveObserver(CResultsObserver* pObserver) {
  const int n = CResultsSubject::RemoveObserver(pObserver);
  Release();
  return n;
}

void CResultTable::RemoveResultClient(const CModuleAddress& address) {
  const int n = m_pResultClients->RemoveClient(address) + m_pPassingClients->RemoveClient(address);
  if (n > 0) Release();
}

// --- rows ----------------------------------------------------------------------------------

CBaseCompetitor* CResultTable::FindCompetitor(int32_t nCompetitorId) const {
  CBaseCompetitorContainer* pContainer = GetCompetitorContainer();
  return pContainer && nCompetitorId != -1 ? pContainer->Find(nCompetitorId) : nullptr;
}

void CResultTable::MarkChanged(CResultRow* pRow) {
  if (pRow) m_changedRows.SetAt(pRow->GetCompetitorId(), pRow);
}

void CResultTable::MarkPending(CResultRow* pRow) {
  if (pRow) m_pendingRows.SetAt(pRow->GetCompetitorId(), pRow);
}

CResultRow* CResultTable::AddRow(CBaseCompetitor* pCompetitor) {
  if (!pCompetitor) return nullptr;
  if (CResultRow* pHeld = m_rows.Lookup(pCompetitor->GetId())) return pHeld;
  auto* pRow = new CResultRow(this, pCompetitor, GetMatrix(), m_pResultClients.get());
  pRow->SetLog(m_pModule);
  m_rows.SetAt(pCompetitor->GetId(), pRow);
  if (CLapRow* pReference = GetCategoryReference(pCompetitor->GetCategory())) pRow->SetStartLap(pReference);
  if (!pCompetitor->IsHidden()) {
    AddToOrders(pRow);
    MarkChanged(pRow);
  }
  return pRow;
}

namespace {

// Takes the row out of the vector and numbers the rows behind it again.
void TakeOut(CResultTable::CRowVector& rows, const CResultRow* pRow, int nOrder) {
  int nIndex = -1;
  for (int i = 0; i < rows.GetCount() && nIndex < 0; ++i)
    if (rows.ElementAt(i) == pRow) nIndex = i;
  if (nIndex < 0) return;
  rows.RemoveAt(nIndex);
  if (nOrder < 0) return;
  for (int i = nIndex; i < rows.GetCount(); ++i) rows.ElementAt(i)->SetPosition(nOrder, static_cast<uint16_t>(i + 1), false, false);
}

}  // namespace

void CResultTable::TakeOutOfOrders(CResultRow* pRow) {
  TakeOut(m_resultOrder, pRow, kOrderResult);
  TakeOut(m_bestLapOrder, pRow, kOrderBestLap);
  TakeOut(m_overallOrder, pRow, -1);
  if (CRowVector* p = pRow->GetCategoryResultRows()) TakeOut(*p, pRow, kOrderCategoryResult);
  if (CRowVector* p = pRow->GetCategoryBestLapRows()) TakeOut(*p, pRow, kOrderCategoryBestLap);
  pRow->SetCategoryVectors(nullptr, nullptr);
}

void CResultTable::ForgetRow(CResultRow* pRow) {
  ++m_nLapGeneration;
  TakeOutOfOrders(pRow);
  m_changedRows.Remove(pRow->GetCompetitorId());
  m_pendingRows.Remove(pRow->GetCompetitorId());
  // Its laps leave every list that points at them.
  auto isRowsLap = [pRow](const CLapRow* p) { return p->GetRow() == pRow; };
  m_allLaps.RemoveIf(isRowsLap);
  m_newLaps.RemoveIf(isRowsLap);
  if (m_pPassingQueue)
    for (CLapRow* pLap : pRow->GetLaps()) m_pPassingQueue->Forget(pLap);
  for (auto it = m_leaderLaps.begin(); it != m_leaderLaps.end();)
    it = it->second && it->second->GetRow() == pRow ? m_leaderLaps.erase(it) : std::next(it);
  for (CSectionResult*& pBest : m_sectionBests)
    if (pBest && pBest->GetCompetitorId() == pRow->GetCompetitorId()) pBest = nullptr;
  m_leaderChanges.RemoveIf([pRow](CNewLeader* p) {
    if (p->pRow != pRow) return false;
    delete p;
    return true;
  });
  if (m_pLeader == pRow) m_pLeader = nullptr;
}

CResultRow* CResultTable::RemoveRow(int32_t nCompetitorId) {
  CResultRow* pRow = m_rows.Lookup(nCompetitorId);
  if (!pRow) return nullptr;
  m_rows.Remove(nCompetitorId);
  ForgetRow(pRow);
  return pRow;
}

void CResultTable::DeleteRows() {
  // Every list that points at rows or their laps is emptied whole.
  DeleteLaps();
  m_resultOrder.RemoveAll();
  m_bestLapOrder.RemoveAll();
  m_overallOrder.RemoveAll();
  m_categoryResultRows.DeleteAll();
  m_categoryBestLapRows.DeleteAll();
  m_categoryIndexes.clear();
  m_leaderChanges.DeleteAll();
  m_pLeader = nullptr;
  std::fill(m_sectionBests.begin(), m_sectionBests.end(), nullptr);
  m_changedRows.RemoveAll();
  m_pendingRows.RemoveAll();
  m_rows.DeleteAll();
}

void CResultTable::DeleteLaps() {
  ++m_nLapGeneration;
  m_nNextFlagTime = kNoTime;
  m_allLaps.RemoveAll();
  m_newLaps.RemoveAll();
  m_flagLaps.RemoveAll();
  m_pCurrentFlagLap = m_pPlaceholderLap.get();
  m_pLatestFlagLap = m_pPlaceholderLap.get();
  m_leaderLaps.clear();
  m_categoryFlags.clear();
  m_categoryLastFlags.clear();
  m_categoryReferences.clear();
  m_categoryStarts.clear();
  m_categoryFinishes.clear();
  if (m_pPassingQueue) {
    m_pPassingQueue->Reset();
    m_pPassingQueue->GetChangedLaps().RemoveAll();
  }
  m_held.Clear();
  m_allFlagLaps.DeleteAll();
  m_categoryCopies.DeleteAll();
  m_loneLaps.DeleteAll();
  m_otherLaps.DeleteAll();
}

void CResultTable::ResetResults() {
  m_nFiveTickCountdown = kTicksPerRound;
  m_nLastPassingTime = 0;
  m_nClassificationLimit = kNoTime;
  for (int i = 0; i < kFlagStates; ++i) {
    m_nFlagDurations[i] = 0;
    m_nFlagCounts[i] = 0;
    m_nFlagLapCounts[i] = 0;
  }
  for (const auto& entry : m_rows) entry.second->SetCategoryVectors(nullptr, nullptr);
  m_resultOrder.RemoveAll();
  m_bestLapOrder.RemoveAll();
  m_overallOrder.RemoveAll();
  m_categoryResultRows.DeleteAll();
  m_categoryBestLapRows.DeleteAll();
  m_categoryIndexes.clear();
  m_leaderChanges.DeleteAll();
  m_pLeader = nullptr;
  // Finish flags among the passings set their markers again as they are taken; one still on its
  // way is not among them.
  m_autoFinishMarkers.clear();
  for (int32_t nCategory : m_autoFinishesAsked) m_autoFinishMarkers[nCategory] = 1;
  m_finishByTimeMarkers.clear();
  if (!(GetFlags() & kRunRunning)) m_handicapMarkers.clear();
  m_changedUnrelated.clear();
  m_unrelated.DeleteAll();
  m_sectionBests.clear();
}

// --- competitor callbacks ------------------------------------------------------------------

void CResultTable::CompetitorsAdded(int64_t nTag) {
  CRMRun::CompetitorsAdded(nTag);
  CBaseCompetitorContainer* pContainer = GetCompetitorContainer();
  if (!m_bStarted || !pContainer) return;
  for (CBaseCompetitor* p : pContainer->GetTouched()) AddRow(p);
  if (!m_bLoading) NotifyRows(kChangeAdded);
}

void CResultTable::CompetitorsModified(int64_t nTag) {
  CRMRun::CompetitorsModified(nTag);
  CBaseCompetitorContainer* pContainer = GetCompetitorContainer();
  if (!m_bStarted || !pContainer) return;
  for (CBaseCompetitor* p : pContainer->GetTouched()) {
    CResultRow* pRow = m_rows.Lookup(p->GetId());
    if (!pRow) continue;
    // A row that became hidden, or changed category, leaves the orders at once; a visible one
    // without vectors goes back in. The recalculation that follows puts it in its place.
    const bool bInOrders = pRow->GetCategoryResultRows() != nullptr;
    if (bInOrders && (p->IsHidden() || pRow->GetCategoryResultRows() != m_categoryResultRows.Lookup(p->GetCategory())))
      TakeOutOfOrders(pRow);
    if (!p->IsHidden() && !pRow->GetCategoryResultRows()) AddToOrders(pRow);
    MarkChanged(pRow);
  }
  ScheduleRecalculation();
}

void CResultTable::CompetitorsRemoved(int64_t nTag) {
  CRMRun::CompetitorsRemoved(nTag);
  CBaseCompetitorContainer* pContainer = GetCompetitorContainer();
  if (!m_bStarted || !pContainer) return;
  std::vector<CResultRow*> removed;
  for (CBaseCompetitor* p : pContainer->GetRemoved())
    if (CResultRow* pRow = RemoveRow(p->GetId())) removed.push_back(pRow);
  if (removed.empty()) return;
  // Observers read the departing rows among the changed ones, then the rows go.
  for (CResultRow* pRow : removed) MarkChanged(pRow);
  NotifyRows(kChangeRemoved);
  for (CResultRow* pRow : removed) {
    m_changedRows.Remove(pRow->GetCompetitorId());
    delete pRow;
  }
  ScheduleRecalculation();
}

void CResultTable::OnNotify(int32_t nKind, CCompetitorsSubject*, int64_t) {
  if (nKind != kChangeAll || !m_bStarted) return;
  if (CBaseCompetitorContainer* pContainer = GetCompetitorContainer())
    for (const auto& entry : pContainer->GetCompetitors()) AddRow(entry.second);
  // While loading, the arrival of the passings computes everything anyway.
  if (!m_bLoading) ScheduleRecalculation();
}

void CResultTable::CategoriesModified(int64_t nTag) {
  CRMRun::CategoriesModified(nTag);
  OnCategoriesChanged(nTag);
  if (m_bStarted) ScheduleRecalculation();
}

void CResultTable::RunChanged(int64_t nTag) {
  const bool bHadPassings = (m_nSavedOptions & kFlagPassings) != 0;
  CRMRun::RunChanged(nTag);
  // The server cleared the run's passings: the laps pointed at them.
  if (m_bStarted && !m_bLoading && bHadPassings && !(GetFlags() & kFlagPassings)) Recalculate(true);
  CResultsSubject::NotifyRun(kChangeModified, nTag);
}

// --- flags ---------------------------------------------------------------------------------

CLapRow* CResultTable::GetCategoryFlag(int32_t nCategoryId) const { return LookupWithAll(m_categoryFlags, nCategoryId); }

CLapRow* CResultTable::GetCategoryReference(int32_t nCategoryId) const {
  return LookupWithAll(m_categoryReferences, nCategoryId);
}

CLapRow* CResultTable::GetCategoryStart(int32_t nCategoryId) const {
  // A category started on its own keeps that start: a later flag for every category starts
  // only the categories without one.
  CLapRow* pOwn = nCategoryId == -1 ? nullptr : Lookup(m_categoryStarts, nCategoryId);
  return pOwn ? pOwn : Lookup(m_categoryStarts, -1);
}

CLapRow* CResultTable::GetCategoryFinish(int32_t nCategoryId) const {
  return LookupWithAll(m_categoryFinishes, nCategoryId);
}

CLapRow* CResultTable::GetLeaderLap(int32_t nCategoryId) const {
  if (nCategoryId != -1) return Lookup(m_leaderLaps, nCategoryId);
  // A passing for every category stands at the race's highest lap.
  CLapRow* pBest = nullptr;
  for (const auto& entry : m_leaderLaps)
    if (entry.second && (!pBest || entry.second->GetLapNumber() > pBest->GetLapNumber())) pBest = entry.second;
  return pBest;
}

uint32_t CResultTable::GetFlagsInForce(int32_t nCategoryId) const {
  CLapRow* pFlag = GetCategoryFlag(nCategoryId);
  return pFlag ? pFlag->GetFlags() & kFlagsInForceMask : 0;
}

CLapRow* CResultTable::AddFlagPassing(CBasePassing* pPassing) {
  const int32_t nKey = pPassing->GetPrimeCategoryId();
  auto* pLap = new CLapRow(nullptr, this, GetMatrix());
  CLapRow* pPrevFlag = GetCategoryFlag(nKey);
  if (!pPrevFlag) pPrevFlag = m_pPlaceholderLap.get();
  CLapRow* pReference = GetCategoryReference(nKey);
  pLap->BuildFlagLap(*pPassing, pPrevFlag, pReference);
  m_allFlagLaps.Add(pLap);
  // A finish flag, ignored or not, stands for the automatic one. Seen again at every full
  // recalculation, it keeps the category from getting another one after each.
  if (pLap->GetSpecialFlag() == CLapRow::kSpecialFinish) {
    m_autoFinishMarkers[nKey] = 1;
    m_autoFinishesAsked.erase(nKey);
  }
  if (pPassing->GetBits() & CLapRow::kFlagIgnored) return pLap;
  m_flagLaps.Add(pLap);
  const int64_t nNow = Now();
  const int64_t nTime = pLap->GetPassingTime();
  const bool bDue = HasTime(nTime) && nNow >= nTime;
  if (HasTime(nTime) && !bDue && pLap->GetSpecialFlag() != CLapRow::kSpecialPrime)
    m_nNextFlagTime = std::min(m_nNextFlagTime, nTime);
  // Due, it comes into force unless a flag later in time already is (one given before it).
  const bool bInForce = bDue && !IsOutrun(nKey, *pLap);
  const bool bStarts = !pReference && (GetFlags() & kRunStartFlag) && pLap->IsTimed();
  // Categories started apart keep their own start under a flag for every category: each sees
  // the flag from its own reference. Taken as a start for all, a caution for the whole field
  // would restart their race time.
  std::vector<CLapRow*> copies;
  if (nKey == -1)
    for (int32_t nCategory : CategoriesOnTheirOwn()) copies.push_back(AddCategoryCopy(*pPassing, nCategory, bDue, bStarts));
  if (pReference) {
    if (bInForce) m_categoryReferences[nKey] = pLap;
  } else if (bStarts) {
    // This flag starts the category; one for every category starts each category that has no
    // start of its own (those started apart have their copies).
    pLap->ResetElapsed();
    m_categoryReferences[nKey] = pLap;
    m_categoryStarts[nKey] = pLap;
    if (GetFlags() & kRunCountFromGreen) {
      const uint32_t nInForce = pLap->GetFlags() & kFlagsInForceMask;
      std::vector<int32_t> ids;
      for (const auto& entry : m_rows) {
        const CBaseCompetitor* pCompetitor = entry.second->GetCompetitor();
        const bool bApart = pCompetitor && std::any_of(copies.begin(), copies.end(), [&](const CLapRow* pCopy) {
                              return pCopy->GetCategoryId() == pCompetitor->GetCategory();
                            });
        if (!bApart) ids.push_back(entry.first);
      }
      for (int32_t nId : ids) {
        CLapRow* pRowLap = AddRowPassing(pPassing, nId, nInForce);
        if (!pRowLap) continue;
        m_allLaps.Add(pRowLap);
        // New laps like any other: the lap feed and the views hear of them as a fresh
        // subscription would list them.
        if (m_bRecalculating) continue;
        m_newLaps.Add(pRowLap);
        SendLap(*pRowLap);
      }
    }
  }
  // The span runs from the flag that came before this one, also when that one was not yet in
  // force at its arrival: measured from the flag in force, a flag taken ahead of its time would
  // count its span a second time.
  CLapRow* pPrevArrived = LookupWithAll(m_categoryLastFlags, nKey);
  if (!pPrevArrived) pPrevArrived = pPrevFlag;
  const uint8_t nPrevState = pPrevArrived->GetFlagState();
  // A flag earlier than the one before it adds no span: the recalculation its lateness asks
  // for counts both in time order.
  const bool bAfterPrev = !HasTime(pPrevArrived->GetPassingTime()) || !HasTime(nTime) ||
                          nTime >= pPrevArrived->GetPassingTime();
  if (nPrevState < kFlagStates && HasTime(pPrevArrived->GetPassingTime()) && HasTime(nTime) && bAfterPrev) {
    const int64_t nSpan = TimeDiff(nTime, pPrevArrived->GetPassingTime());
    if (HasTime(nSpan)) m_nFlagDurations[nPrevState] = TimeSum(m_nFlagDurations[nPrevState], nSpan);
  }
  const uint8_t nSpecial = pLap->GetSpecialFlag();
  if (nSpecial != CLapRow::kSpecialStop && nSpecial != CLapRow::kSpecialPrime && bAfterPrev) m_categoryLastFlags[nKey] = pLap;
  if (nSpecial != CLapRow::kSpecialStop && nSpecial != CLapRow::kSpecialPrime && bDue) {
    // Counted by the flag's state, as ActivateFlags counts: it was in force up to the later one.
    const uint8_t nState = pLap->GetFlagState();
    if (nState < kFlagStates) ++m_nFlagLapCounts[nState];
    if (bInForce) m_categoryFlags[nKey] = pLap;
    if (m_pCurrentFlagLap == m_pPlaceholderLap.get() || !HasTime(m_pCurrentFlagLap->GetPassingTime()) ||
        !HasTime(nTime) || nTime >= m_pCurrentFlagLap->GetPassingTime())
      m_pCurrentFlagLap = pLap;
  }
  m_pLatestFlagLap = pLap;
  if (nSpecial == CLapRow::kSpecialFinish) m_categoryFinishes[nKey] = pLap;
  if (!(GetFlags() & kRunStaggered))
    for (const auto& entry : m_rows) {
      CLapRow* pStart = pLap;
      const CBaseCompetitor* pCompetitor = entry.second->GetCompetitor();
      for (CLapRow* pCopy : copies)
        if (pCompetitor && pCopy->GetCategoryId() == pCompetitor->GetCategory()) pStart = pCopy;
      entry.second->SetStartLap(pStart);
    }
  return pLap;
}

std::vector<int32_t> CResultTable::CategoriesOnTheirOwn() const {
  std::vector<int32_t> categories;
  for (const auto& [nCategory, pReference] : m_categoryReferences)
    if (nCategory != -1 && GetCategoryReference(nCategory) == pReference) categories.push_back(nCategory);
  return categories;
}

CLapRow* CResultTable::AddCategoryCopy(const CBasePassing& passing, int32_t nCategory, bool bDue, bool bStarts) {
  CLapRow* pPrevFlag = GetCategoryFlag(nCategory);
  auto* pCopy = new CLapRow(nullptr, this, GetMatrix());
  pCopy->BuildFlagLap(passing, pPrevFlag ? pPrevFlag : m_pPlaceholderLap.get(), GetCategoryReference(nCategory));
  pCopy->SetCategoryId(nCategory);
  m_categoryCopies.Add(pCopy);
  // A flag that starts the other categories is their reference from its arrival: the copy is
  // this category's at once, or the flag's own would be the later one and restart it.
  if (bStarts && !bDue) m_categoryReferences[nCategory] = pCopy;
  if (!bDue || IsOutrun(nCategory, *pCopy)) return pCopy;
  // As the flag itself at its arrival.
  m_categoryReferences[nCategory] = pCopy;
  const uint8_t nSpecial = pCopy->GetSpecialFlag();
  if (nSpecial != CLapRow::kSpecialStop && nSpecial != CLapRow::kSpecialPrime) m_categoryFlags[nCategory] = pCopy;
  return pCopy;
}

bool CResultTable::IsOutrun(int32_t nKey, const CLapRow& lap) const {
  const CLapRow* pHeld = Lookup(m_categoryFlags, nKey);
  return pHeld && HasTime(pHeld->GetPassingTime()) && HasTime(lap.GetPassingTime()) &&
         pHeld->GetPassingTime() > lap.GetPassingTime();
}

void CResultTable::PutInForce(CLapRow* pLap) {
  const int32_t nKey = pLap->GetCategoryId();
  // A flag later in time stays in force, whatever came after it: walked in arrival order, an
  // older flag entered late would otherwise replace the newer one at every walk.
  if (IsOutrun(nKey, *pLap)) return;
  m_categoryFlags[nKey] = pLap;
  // As at its arrival: a category that has a reference (its own or one for all) takes it.
  if (GetCategoryReference(nKey)) m_categoryReferences[nKey] = pLap;
}

void CResultTable::ActivateFlags() {
  // Nothing to do until a flag given ahead of its time comes due. (Whether the current flag is
  // the latest one tells nothing: a flag given after one ahead of its time becomes the latest,
  // and the one ahead would never come into force.)
  const int64_t nNow = Now();
  if (nNow < m_nNextFlagTime) return;
  m_nNextFlagTime = kNoTime;
  CLapRow* pWas = m_pCurrentFlagLap;
  for (CLapRow* pLap : m_flagLaps) {
    const int64_t nTime = pLap->GetPassingTime();
    if (!HasTime(nTime) || pLap->GetSpecialFlag() == CLapRow::kSpecialPrime) continue;
    if (nTime > nNow) {
      m_nNextFlagTime = std::min(m_nNextFlagTime, nTime);
      continue;
    }
    if (m_pCurrentFlagLap == m_pPlaceholderLap.get() || nTime > m_pCurrentFlagLap->GetPassingTime())
      m_pCurrentFlagLap = pLap;
    PutInForce(pLap);
    if (pLap->GetCategoryId() == -1)
      for (CLapRow* pCopy : m_categoryCopies)
        if (pCopy->GetPassingId() == pLap->GetPassingId()) PutInForce(pCopy);
  }
  if (m_pCurrentFlagLap != pWas) {
    const uint8_t nState = m_pCurrentFlagLap->GetFlagState();
    if (nState < kFlagStates) ++m_nFlagLapCounts[nState];
  }
}

int64_t CResultTable::GetFlagDuration(int nState) const {
  if (!ValidFlagState(nState)) return 0;
  int64_t nDuration = m_nFlagDurations[nState];
  const int64_t nSince = m_pCurrentFlagLap->GetPassingTime();
  if ((GetFlags() & kRunRunning) && m_pCurrentFlagLap->GetFlagState() == nState && HasTime(nSince)) {
    const int64_t nNow = TimeDiff(Now(), nSince);
    if (HasTime(nNow)) nDuration = TimeSum(nDuration, nNow);
  }
  return nDuration;
}

// --- intake --------------------------------------------------------------------------------

bool CResultTable::IsHeldUntilItsTime(const CBasePassing& passing) const { return IsHeldUntilItsTime(passing, Now()); }

bool CResultTable::IsHeldUntilItsTime(const CBasePassing& passing, int64_t nNow) const {
  // A flag ahead of its time waits in the flag lists to come into force instead.
  if (passing.GetKind() == CLapRow::kKindFlag) return false;
  // Every source's times are on the server's clock (a decoder's are moved onto it): one ahead of
  // it has not happened yet, however far ahead it is (a mistyped or corrupted time lands a day
  // or a year ahead as easily as a minute).
  const int64_t nTime = passing.GetTimeOfDay();
  return HasTime(nTime) && nTime > nNow;
}

void CResultTable::Hold(CBasePassing* pPassing) {
  const bool bWasBeyond = m_held.HasBeyondBound();
  m_held.Hold(pPassing);
  if (m_bRecalculating) return;
  NoteAhead(*pPassing);
  if (bWasBeyond || !m_held.HasBeyondBound()) return;
  char sz[200];
  std::snprintf(sz, sizeof sz,
                "More than %zu passings are held ahead of the clock: those beyond are taken by a full recalculation "
                "when their time comes",
                m_held.GetBound());
  Log("passingahead", sz, 100);
}

void CResultTable::NoteAhead(const CBasePassing& passing) {
  // A clock a few milliseconds ahead is no news; a passing far ahead is.
  const int64_t nAhead = TimeDiff(passing.GetTimeOfDay(), Now());
  if (HasTime(nAhead) && nAhead >= kOneSecond) m_aheadLog.Note(passing, nAhead);
}

void CResultTable::FlushAheadLog() {
  m_aheadLog.Flush(Now(), [this](const std::string& strText) { Log("passingahead", strText, 100); });
}

CLapRow* CResultTable::AddPassing(CBasePassing* pPassing, int64_t nNow) {
  if (!pPassing) return nullptr;
  // A passing taken ahead of its time would stand in the rows before the laps ridden meanwhile:
  // they would land "before" it and merge into it as second reads. It waits for its time, in a
  // full recalculation of the same passings as well.
  if (IsHeldUntilItsTime(*pPassing, nNow)) {
    Hold(pPassing);
    return nullptr;
  }
  ActivateFlags();
  const int32_t nCompetitorId = pPassing->GetCompetitorId();
  const CBaseCompetitor* pCompetitor = FindCompetitor(nCompetitorId);
  const uint32_t nInForce = pCompetitor ? GetFlagsInForce(pCompetitor->GetCategory()) : 0;
  const uint8_t nKind = pPassing->GetKind();
  CLapRow* pLap = nullptr;
  if (nKind == CLapRow::kKindTransponder) {
    pLap = AddRowPassing(pPassing, nCompetitorId, nInForce);
    if (!pLap) return nullptr;
    if (m_pPassingQueue) m_pPassingQueue->AddLap(pLap, false);
    m_allLaps.Add(pLap);
    if (!m_bRecalculating) m_newLaps.Add(pLap);
    return pLap;
  }
  if (nKind == CLapRow::kKindTimeTrialStart) m_timeTrialStartsAsked.erase(nCompetitorId);
  if (nKind == CLapRow::kKindFlag) {
    pLap = AddFlagPassing(pPassing);
    CLapRow* pLeader = GetLeaderLap(pPassing->GetPrimeCategoryId());
    pLap->SetLeaderLap(pLeader ? pLeader->GetLapNumber() : 0);
    m_allLaps.Add(pLap);
    return pLap;
  }
  if (nCompetitorId == -1) {
    pLap = new CLapRow(nullptr, this, GetMatrix());
    m_otherLaps.Add(pLap);
    CLapRow* pLeader = GetLeaderLap(pPassing->GetPrimeCategoryId());
    pLap->SetLeaderLap(pLeader ? pLeader->GetLapNumber() : 0);
    if (IsPhotocellKind(nKind)) {
      pLap->BuildPhotocellLap(*pPassing, nInForce);
      if (m_pPassingQueue) m_pPassingQueue->AddLap(pLap, true);
    } else {
      pLap->BuildFromPassing(*pPassing, nullptr, nInForce, nullptr);
    }
    m_allLaps.Add(pLap);
    return pLap;
  }
  pLap = AddRowPassing(pPassing, nCompetitorId, nInForce);
  if (pLap) m_allLaps.Add(pLap);
  return pLap;
}

CLapRow* CResultTable::AddRowPassing(CBasePassing* pPassing, int32_t nCompetitorId, uint32_t nFlagsInForce) {
  CResultRow* pRow = m_rows.Lookup(nCompetitorId);
  CBaseTimeline* pTimeline = FindTimeline(static_cast<uint32_t>(pPassing->GetTimelineId()));
  if (!pRow) {
    const uint32_t nTransponder = pPassing->GetTransponderNumber();
    CUnrelatedTx* pTx = m_unrelated.Lookup(nTransponder);
    if (!pTx) {
      pTx = new CUnrelatedTx;
      pTx->nTransponder = nTransponder;
      m_unrelated.SetAt(nTransponder, pTx);
    }
    pTx->nLastPassingTime = pPassing->GetTimeOfDay();
    pTx->nLastTimelineId = pPassing->GetTimelineId();
    ++pTx->nCount;
    if (!m_bRecalculating && std::find(m_changedUnrelated.begin(), m_changedUnrelated.end(), pTx) == m_changedUnrelated.end())
      m_changedUnrelated.push_back(pTx);
    if (!pTimeline || !(pTimeline->GetFlags() & kTimelineLapLine)) return nullptr;
    auto* pLap = new CLapRow(nullptr, this, GetMatrix());
    m_loneLaps.Add(pLap);
    CLapRow* pLeader = GetLeaderLap(pPassing->GetPrimeCategoryId());
    pLap->SetLeaderLap(pLeader ? pLeader->GetLapNumber() : 0);
    pLap->BuildFromPassing(*pPassing, nullptr, nFlagsInForce, nullptr);
    return pLap;
  }
  CBaseCompetitor* pCompetitor = pRow->GetCompetitor();
  const int32_t nCategory = pCompetitor->GetCategory();
  const int32_t nKey = pPassing->GetPrimeCategoryId();
  if (!pTimeline || (nKey != -1 && nKey != nCategory)) {
    MarkChanged(pRow);
    return nullptr;
  }
  bool bMerged = false;
  CObjectVector<CSectionResult> newBests;
  CLapRow* pLap = pRow->AddPassing(pPassing, pTimeline, nFlagsInForce, bMerged, newBests);
  if (bMerged) {
    // A second transponder of a lap already counted: the lap changed, nothing else did.
    if (!m_bRecalculating && pLap) {
      CObjectVector<CLapRow> changed;
      changed.Add(pLap);
      SendLaps(kLapsModified, changed);
    }
    return nullptr;
  }
  for (CSectionResult* pResult : newBests) {
    const int nIndex = pResult->GetSectionIndex();
    if (nIndex < 0 || nIndex >= 255) continue;
    if (static_cast<size_t>(nIndex) >= m_sectionBests.size()) m_sectionBests.resize(static_cast<size_t>(nIndex) + 1, nullptr);
    CSectionResult*& pBest = m_sectionBests[static_cast<size_t>(nIndex)];
    if (!HasTime(pResult->GetDuration())) continue;
    if (pBest && HasTime(pBest->GetDuration()) && pResult->GetDuration() >= pBest->GetDuration()) continue;
    if (pBest) {
      MarkChanged(m_rows.Lookup(pBest->GetCompetitorId()));
      if (pBest->GetMark() == CSectionResult::kMarkRunBest) pBest->SetMark(CSectionResult::kMarkPersonalBest);
    }
    pBest = pResult;
    pResult->SetMark(CSectionResult::kMarkRunBest);
  }
  if (!pLap) {
    MarkChanged(pRow);
    if (!IsRace() && pRow->GetStateCode() == CResultRow::kStatePitOut && !pCompetitor->IsHidden())
      MoveUp(pRow, m_bestLapOrder, kOrderBestLap, false, &CResultTable::CompareBestLap);
    return nullptr;
  }
  CLapRow* pLeader = Lookup(m_leaderLaps, nCategory);
  if (pLap->GetLapNumber() > (pLeader ? pLeader->GetLapNumber() : 0)) {
    pLeader = pLap;
    m_leaderLaps[nCategory] = pLap;
    pRow->AddLapLed();
    const uint8_t nState = m_pCurrentFlagLap->GetFlagState();
    if (nState < kFlagStates) ++m_nFlagCounts[nState];
  }
  const uint16_t nLeaderLap = pLeader ? pLeader->GetLapNumber() : 0;
  pLap->SetLeaderLap(nLeaderLap);
  pRow->SetLeaderLap(nLeaderLap);
  if (!(pPassing->GetBits() & CLapRow::kFlagIgnored) && !pCompetitor->IsHidden()) UpdateOrdersAfterLap(pRow);
  return pLap;
}

void CResultTable::RequestRecalculation(uint8_t nTicks) {
  // A request never postpones a pending one: late passings every few ticks would otherwise
  // put the recalculation off for ever.
  if (m_nRecalculationCountdown == 0 || nTicks < m_nRecalculationCountdown) m_nRecalculationCountdown = nTicks;
}

void CResultTable::ScheduleRecalculation() { RequestRecalculation(kRecalculateAfterChange); }

void CResultTable::CheckSequence(const CBasePassing& passing, int64_t nNow) {
  if (IsPhotocellKind(passing.GetKind())) return;
  const int64_t nTime = passing.GetTimeOfDay();
  if (nTime < m_nLastPassingTime) {
    RequestRecalculation(kRecalculateAfterLatePassing);
    char sz[96];
    std::snprintf(sz, sizeof sz, "Out-of-sequence detected [%u]: triggering recalculate",
                  static_cast<unsigned>(passing.GetId()));
    Log("outofsequence", sz, 100);
    return;
  }
  // Only what is in time order up to now measures lateness: a flag given ahead of its time, a
  // mistyped passing or a decoder clock running ahead would make every later passing late.
  if (nTime <= nNow) m_nLastPassingTime = nTime;
}

void CResultTable::Notify(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag) {
  OnPassings(nKind, pPassings, nTag);
  CPassingsSubject::Notify(nKind, pPassings, nTag);
}

void CResultTable::OnPassings(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t) {
  if (!m_bStarted) return;
  if (nKind == kPassingsAll) {
    OnAllPassings();
    return;
  }
  if (m_bLoading || !pPassings) return;
  if (nKind == kPassingsModified) {
    if (CBasePassing* pFirst = pPassings->ElementAt(0)) {
      char sz[96];
      std::snprintf(sz, sizeof sz, "Passing(s) modified [%u]: triggering recalculate",
                    static_cast<unsigned>(pFirst->GetId()));
      Log("modifypassings", sz, 100);
    }
    Recalculate(true);
    SendPassings(kPassingsSendModified, pPassings);
    return;
  }
  if (nKind != kPassingsAdded) return;
  if (m_held.IsBeyondBoundDue(Now())) {
    // The new passings are among the run's already: the recalculation takes them in their place.
    RecalculateBeyondBound();
    for (CBasePassing* pPassing : *pPassings)
      if (pPassing && IsHeldUntilItsTime(*pPassing)) NoteAhead(*pPassing);
  } else {
    // What was held until now counts before what comes after it.
    TakeDuePassings();
    TakePassings(std::vector<CBasePassing*>(pPassings->begin(), pPassings->end()));
  }
  FlushAheadLog();
  SendPassings(kPassingsSendAdded, pPassings);
}

void CResultTable::TakeDuePassings() {
  const std::vector<CBasePassing*> due = m_held.TakeDue(Now());
  if (!due.empty()) TakePassings(due);
}

void CResultTable::RecalculateBeyondBound() {
  char sz[160];
  std::snprintf(sz, sizeof sz, "Passings held ahead of the clock beyond %zu came to their time: triggering recalculate",
                m_held.GetBound());
  Log("passingahead", sz, 100);
  Recalculate(true);
}

std::vector<CBasePassing*> CResultTable::TakeHeldBefore(const CBasePassing& passing, int64_t nNow) {
  // The clock may have passed a held passing's time since it was last looked at: taken after a
  // later one, it would be out of sequence and its rider's lap behind that one's. Whether the
  // passing is due and what goes before it are read from one look at the clock.
  const int64_t nTime = passing.GetTimeOfDay();
  if (m_held.GetCount() == 0 || !HasTime(nTime) || nTime > nNow) return {};
  return m_held.TakeDue(nTime);
}

void CResultTable::TakePassings(const std::vector<CBasePassing*>& passings) {
  for (CBasePassing* pPassing : passings) {
    const int64_t nNow = Now();
    if (pPassing) {
      const std::vector<CBasePassing*> before = TakeHeldBefore(*pPassing, nNow);
      if (!before.empty()) TakePassings(before);
    }
    CLapRow* pLap = AddPassing(pPassing, nNow);
    // Every passing but a photocell is checked, also one that makes no lap.
    // By the clock as the passing was taken by: one held until its time measures nothing yet.
    if (pPassing) CheckSequence(*pPassing, nNow);
    if (!pLap) {
      NotifyRows(kChangeModified);
      continue;
    }
    SendLap(*pLap);
    if (m_nRecalculationCountdown != 0) continue;
    NotifyRows(kChangeModified);
    if (m_pPassingQueue && m_pPassingQueue->GetChangedLaps().GetCount() > 0) {
      SendLaps(kLapsModified, m_pPassingQueue->GetChangedLaps());
      m_pPassingQueue->GetChangedLaps().RemoveAll();
    }
  }
  if (m_newLaps.GetCount() > 0) NotifyNewRows(kChangeAdded);
  if (!m_changedUnrelated.empty()) NotifyUnknownTransponders(kChangeModified);
}

void CResultTable::OnAllPassings() {
  m_bLoading = false;
  Recalculate(false);
  bool bCorrected = false;
  for (const auto& entry : m_rows) {
    const CBaseCompetitor* p = entry.second->GetCompetitor();
    const int64_t n = p ? p->GetCorrectionBestLapTime() : 0;
    if (n != 0 && HasTime(n)) bCorrected = true;
  }
  if (bCorrected) Recalculate(false);
  NotifyRows(kChangeAll);
  NotifyNewRows(kChangeAll);
  NotifyUnknownTransponders(kChangeAll);
  SendLaps(kLapsAll, m_allLaps);
  SendPassings(kPassingsSendAll, nullptr);
}

void CResultTable::Recalculate(bool bNotify) {
  if (!m_bStarted || !IsActive()) return;
  m_bRecalculating = true;
  DeleteLaps();
  ResetResults();
  for (const auto& entry : m_rows) {
    entry.second->SetMessagesSuppressed(true);
    entry.second->Recompute();
  }
  CBaseTrack* pTrack = GetTrack();
  m_sectionBests.assign(pTrack ? static_cast<size_t>(pTrack->GetSections().GetCount()) : 0, nullptr);
  m_pPassingQueue = std::make_unique<CPassingQueue>(pTrack ? pTrack->GetPhotocellTimeout() : 0,
                                                    pTrack ? pTrack->GetPhotocellSeparation() : 0);
  m_pPassingQueue->Reset();
  for (const auto& entry : m_rows) AddToOrders(entry.second);

  CObjectVector<CBasePassing> passings;
  if (ArePassingsLoaded()) FindPassings(passings, -1);
  passings.StableSort([](const CBasePassing* a, const CBasePassing* b) { return a->GetTimeOfDay() < b->GetTimeOfDay(); });
  int64_t nLatest = 0;
  // One look at the clock for all: a clock that passes a passing's time during the loop would
  // take it before the held ones timed ahead of it.
  const int64_t nNow = Now();
  for (CBasePassing* pPassing : passings) {
    AddPassing(pPassing, nNow);
    const int64_t nTime = pPassing->GetTimeOfDay();
    if (!IsPhotocellKind(pPassing->GetKind()) && nTime <= nNow) nLatest = std::max(nLatest, nTime);
  }
  // The next passing is checked against everything taken so far up to now.
  m_nLastPassingTime = nLatest;

  if (!IsRace())
    for (const auto& entry : m_rows) entry.second->ClearTransientState();
  SortRows();
  ComputeGaps(0, m_resultOrder, kOrderResult, GetResultGapRule());
  ComputeGaps(0, m_bestLapOrder, kOrderBestLap, &CResultTable::GapByBestLap);
  for (const auto& entry : m_categoryResultRows)
    ComputeGaps(0, *entry.second, kOrderCategoryResult, &CResultTable::GapByTotal);
  for (const auto& entry : m_categoryBestLapRows)
    ComputeGaps(0, *entry.second, kOrderCategoryBestLap, &CResultTable::GapByBestLap);
  ApplyCorrectionPositions();
  for (const auto& entry : m_rows) entry.second->CheckPitWindowAndStops(nNow);
  UpdateClassification();
  m_pPassingQueue->FlushAll();
  m_pPassingQueue->GetChangedLaps().RemoveAll();
  for (CResultRow* pRow : m_resultOrder) {
    pRow->SetMessagesSuppressed(false);
    MarkChanged(pRow);
  }
  m_bRecalculating = false;
  if (bNotify) {
    SendLaps(kLapsReplaced, m_allLaps);
    NotifyRows(kChangeModified);
    NotifyNewRows(kChangeAll);
    NotifyUnknownTransponders(kChangeAll);
  }
  m_nRecalculationCountdown = 0;
}

void CResultTable::OnTick() {
  CRMRun::OnTick();
  m_aheadLog.Tick(Now(), [this](const std::string& strText) { Log("passingahead", strText, 100); });
  if (!m_bStarted) {
    // Listeners that came while the run had no event or track: start once it has them.
    if (IsActive() && Activate()) FinishActivation();
    return;
  }
  // Until the run's passings are in, the rows hold nothing to tick: a finish, start or
  // recalculation taken from them would add flags and passings that exist already.
  if (m_bLoading) return;
  if (CResultsSubject::GetObserverCount() == 0 && m_pResultClients->CountClients() == 0) return;
  if (m_nRecalculationCountdown > 0 && --m_nRecalculationCountdown == 0) {
    char sz[160];
    std::snprintf(sz, sizeof sz, "Recalculate forced on '%s' [0x%X]", GetName().c_str(), static_cast<unsigned>(m_nId));
    Log("recalculateforced", sz, 100);
    Recalculate(true);
  }
  if (m_held.IsBeyondBoundDue(Now())) RecalculateBeyondBound();
  TakeDuePassings();
  ActivateFlags();
  CheckTimedEvents();
  if (m_pPassingQueue) {
    m_pPassingQueue->FlushOne();
    if (m_pPassingQueue->GetChangedLaps().GetCount() > 0) {
      SendLaps(kLapsModified, m_pPassingQueue->GetChangedLaps());
      m_pPassingQueue->GetChangedLaps().RemoveAll();
    }
  }
  bool bRoundChanged = false;
  if (--m_nFiveTickCountdown == 0) {
    const int64_t nNow = Now();
    for (const auto& entry : m_rows) {
      const bool bState = !IsRace() && entry.second->TickState();
      const bool bStops = entry.second->CheckPitWindowAndStops(nNow);
      if (!bState && !bStops) continue;
      MarkChanged(entry.second);
      bRoundChanged = true;
    }
    UpdateClassification();
    m_nFiveTickCountdown = kTicksPerRound;
  }
  // A quiet track has nothing else pending: what the round changed is told on its own.
  if (m_pendingRows.GetCount() > 0 || bRoundChanged) {
    for (const auto& entry : m_pendingRows) MarkChanged(entry.second);
    m_pendingRows.RemoveAll();
    NotifyRows(kChangeModified);
  }
}

// --- notifications and messages ------------------------------------------------------------

void CResultTable::NotifyRows(int32_t nKind) {
  CResultsSubject::NotifyRows(nKind, kNoTag);
  m_changedRows.RemoveAll();
}

void CResultTable::NotifyNewRows(int32_t nKind) {
  CResultsSubject::NotifyNewRows(nKind, kNoTag);
  m_newLaps.RemoveAll();
}

void CResultTable::NotifyUnknownTransponders(int32_t nKind) {
  CResultsSubject::NotifyUnknownTransponders(nKind, kNoTag);
  m_changedUnrelated.clear();
}

void CResultTable::SendLaps(int nKind, const CObjectVector<CLapRow>& laps) {
  if (m_pResultClients->CountClients() == 0) return;
  const uint16_t nId = nKind == kLapsAll ? MSG_RESULT_ROWS : nKind == kLapsModified ? MSG_RESULT_ROWS_MODIFIED
                                                                                     : MSG_RESULT_ROWS_REMOVED;
  std::unique_ptr<CMessage> pMessage = MakeLapListMessage(nId, static_cast<uint32_t>(m_nId), laps);
  m_pResultClients->SendToClients(*pMessage);
}

void CResultTable::SendPassings(int nKind, CObjectVector<CBasePassing>* pPassings) {
  if (m_pPassingClients->CountClients() == 0) return;
  const uint16_t nId = nKind == kPassingsSendAll ? MSG_RUN_PASSINGS
                       : nKind == kPassingsSendAdded ? MSG_PASSINGS_ADDED
                                                     : MSG_PASSING_MODIFIED;
  CObjectVector<CBasePassing> all;
  if (!pPassings) {
    FindPassings(all, -1);
    pPassings = &all;
  }
  std::unique_ptr<CMessage> pMessage = MakePassingListMessage(nId, static_cast<uint32_t>(m_nId), *pPassings);
  m_pPassingClients->SendToClients(*pMessage);
}

void CResultTable::SendLap(CLapRow& lap) {
  if (m_pResultClients->CountClients() == 0) return;
  std::unique_ptr<CMessage> pMessage = MakeLapMessage(static_cast<uint32_t>(m_nId), lap);
  m_pResultClients->SendToClients(*pMessage);
}

CSectionResult* CResultTable::GetSectionBestAt(int nIndex) const {
  return nIndex >= 0 && static_cast<size_t>(nIndex) < m_sectionBests.size() ? m_sectionBests[static_cast<size_t>(nIndex)]
                                                                           : nullptr;
}

// --- requests ------------------------------------------------------------------------------

bool CResultTable::OnRequestRejected(uint16_t nMessageId, const char* pszWhy) {
  char sz[192];
  std::snprintf(sz, sizeof sz, "Request 0x%04X for run %d refused: %s", static_cast<unsigned>(nMessageId), m_nId, pszWhy);
  Log(CResultManager::kRequestLabel, sz, 30);
  return false;
}

std::unique_ptr<CMessage> CResultTable::OnResultRequest(CMessage& request) {
  switch (request.m_nId) {
    case MSG_RESULT_ROWS: return OnSubscribeRows(request);
    case MSG_RESULT_LAP: OnAddLap(request); return nullptr;
    case MSG_RESULT_ROWS_MODIFIED: OnModifyLaps(request); return nullptr;
    case MSG_RESULT_UNSUBSCRIBE: OnUnsubscribeRows(request); return nullptr;
    case MSG_RUN_PASSINGS: return OnSubscribePassings(request);
    case MSG_RUN_PASSINGS_RELEASE: OnReleasePassings(request); return nullptr;
    default: return CRMRun::OnResultRequest(request);
  }
}

std::unique_ptr<CMessage> CResultTable::OnSubscribeRows(CMessage& request) {
  const bool bActive = Activate();
  m_pResultClients->AddClient(request);
  if (bActive) FinishActivation();
  if (!bActive || m_bLoading) return nullptr;
  auto pReply = std::make_unique<CMessage>(MSG_RESULT_ROWS, request);
  pReply->WriteUInt(static_cast<uint32_t>(m_nId));
  WriteLapList(*pReply, m_allLaps);
  return pReply;
}

std::unique_ptr<CMessage> CResultTable::OnSubscribePassings(CMessage& request) {
  const bool bActive = Activate();
  m_pPassingClients->AddClient(request);
  if (bActive) FinishActivation();
  if (!bActive || m_bLoading) return nullptr;
  CObjectVector<CBasePassing> all;
  FindPassings(all, -1);
  auto pReply = std::make_unique<CMessage>(MSG_RUN_PASSINGS, request);
  pReply->WriteUInt(static_cast<uint32_t>(m_nId));
  WritePassingList(*pReply, all);
  return pReply;
}

void CResultTable::OnUnsubscribeRows(CMessage& request) {
  m_pResultClients->RemoveClient(request);
  Release();
}

void CResultTable::OnReleasePassings(CMessage& request) {
  m_pPassingClients->RemoveClient(request);
  Release();
}

namespace {

bool IsKnownFlag(uint32_t nFlags) {
  return (nFlags >> 16 & 7) <= CLapRow::kFlagStateRed && (nFlags >> 19 & 7) <= CLapRow::kSpecialStop;
}

}  // namespace

bool CResultTable::OnAddLap(CMessage& request) {
  CLapRecord record;
  if (!record.ReadClient(request)) return OnRequestRejected(request.m_nId, "the lap record is cut short");
  const uint8_t nKind = static_cast<uint8_t>(record.nFlags >> 2 & 7);
  if (nKind != CLapRow::kKindFlag && nKind != CLapRow::kKindManual)
    return OnRequestRejected(request.m_nId, "only flags and manual passings are added");
  const uint8_t nState = static_cast<uint8_t>(record.nFlags >> 16 & 7);
  const uint8_t nSpecial = static_cast<uint8_t>(record.nFlags >> 19 & 7);
  if (nKind == CLapRow::kKindFlag) {
    if (!IsKnownFlag(record.nFlags)) return OnRequestRejected(request.m_nId, "no such flag");
    // The same caution flag twice in a row is one flag. Only a plain one: a stop, finish or
    // prime flag given under that caution carries what the caution does not, and dropped it
    // would never end the run, finish the category or award the prime.
    if (nState >= CLapRow::kFlagStateYellow && nState == m_pCurrentFlagLap->GetFlagState() &&
        m_pCurrentFlagLap->GetSpecialFlag() == CLapRow::kSpecialNormal && nSpecial == CLapRow::kSpecialNormal)
      return false;
  }
  CModifyPassing* pPassing = NewPassing();
  if (!pPassing) return false;
  pPassing->SetTime(record.nPassingTime);
  pPassing->SetDecoderPassingId(m_nId);
  if (nKind == CLapRow::kKindFlag) {
    pPassing->SetBits(static_cast<uint8_t>(CLapRow::kKindFlag << 2));
    pPassing->SetCalculatedBits(static_cast<uint8_t>(record.nFlags >> 16 & 0x3F));
    pPassing->SetPrimeCategoryId(record.nCategoryId);
    pPassing->SetPrimeId(record.nPrimeId);
    pPassing->SetTransponder(-1);
  } else {
    pPassing->SetBits(static_cast<uint8_t>(CLapRow::kKindManual << 2 | (record.nFlags & CLapRow::kFlagTooShort)));
    pPassing->SetCalculatedBits(static_cast<uint8_t>((record.nFlags >> 11 & 1) << 3));
    pPassing->SetTimelineId(static_cast<int32_t>(record.nTimelineId));
    // The rider it is for: the Data Manager finds the competitor by the transponder.
    pPassing->SetTransponder(static_cast<int32_t>(record.nTransponder));
  }
  CommitChanges(request.m_nInnerId);
  if (nKind == CLapRow::kKindFlag && nSpecial == CLapRow::kSpecialStop) EndRunByStopFlag(request.m_nInnerId);
  return true;
}

void CResultTable::EndRunByStopFlag(int64_t nTag) {
  CModifyRun* pRun = m_pDataClient->ModifyRun(*this);
  if (!pRun) return;
  pRun->SetFlags(static_cast<uint16_t>(pRun->GetFlags() & ~kRunRunning));
  m_pDataClient->SendChanges(nTag);
  if (!IsRace() || m_pDataClient->GetSettingInt64("set_dnf_on_stop") != 1) return;
  const uint8_t nStatus = m_pDataClient->GetSettingInt64("dnf_move_to_bottom") == 1 ? 3 : 1;
  bool bAny = false;
  for (const auto& entry : m_rows) {
    CResultRow* pRow = entry.second;
    const CBaseCompetitor* pCompetitor = pRow->GetCompetitor();
    if (!pCompetitor || pRow->IsStateSix() || pCompetitor->GetStatus() != 0) continue;
    if (!GetCategoryFinish(pCompetitor->GetCategory())) continue;
    if (CModifyCompetitor* pChange = ModifyCompetitor(pCompetitor->GetId())) {
      pChange->SetStatus(nStatus);
      bAny = true;
    }
  }
  if (bAny) CommitChanges(nTag);
}

bool CResultTable::OnModifyLaps(CMessage& request) {
  const uint32_t nCount = request.GetUInt();
  if (request.IsFailed()) return OnRequestRejected(request.m_nId, "it holds no count");
  if (nCount > request.GetRemaining() / CLapRecord::kClientSize)
    return OnRequestRejected(request.m_nId, "its count claims more laps than it holds");
  std::vector<CLapRecord> records(nCount);
  for (CLapRecord& record : records) {
    if (!record.ReadClient(request)) return OnRequestRejected(request.m_nId, "a lap record is cut short");
    if ((record.nFlags >> 2 & 7) == CLapRow::kKindFlag && !IsKnownFlag(record.nFlags))
      return OnRequestRejected(request.m_nId, "a flag record has no such flag");
  }
  bool bAny = false;
  SPrimeEdits primes;
  for (const CLapRecord& record : records) {
    CModifyPassing* pPassing = ModifyPassing(record.nPassingId);
    if (!pPassing) continue;
    bAny = true;
    // Without either time the passing keeps its own.
    const int64_t nTime = HasTime(record.nPassingTime) ? record.nPassingTime : record.nPhotocellTime;
    if (HasTime(nTime) && nTime != pPassing->GetTimeOfDay()) pPassing->SetTime(nTime);
    pPassing->SetBits(static_cast<uint8_t>((pPassing->GetBits() & ~1u) | (record.nFlags & 1u)));
    if (pPassing->GetKind() == CLapRow::kKindFlag) {
      pPassing->SetCalculatedBits(static_cast<uint8_t>(record.nFlags >> 16 & 0x3F));
      pPassing->SetPrimeCategoryId(record.nCategoryId);
      pPassing->SetPrimeId(record.nPrimeId);
      if ((record.nFlags >> 19 & 7) == CLapRow::kSpecialPrime)
        EditPrime(record.nCategoryId, record.nPrimeId, pPassing->GetTimeOfDay(), (record.nFlags & 1u) != 0, primes);
    } else {
      pPassing->SetTransponder(static_cast<int32_t>(record.nTransponder));
      pPassing->SetBits(static_cast<uint8_t>((pPassing->GetBits() & ~2u) | (record.nFlags & 2u)));
      pPassing->SetCalculatedBits(
          static_cast<uint8_t>((pPassing->GetCalculatedBits() & ~8u) | ((record.nFlags >> 11 & 1u) << 3)));
      pPassing->SetTimeCorrection(static_cast<uint32_t>(record.nTimeOffset));
    }
  }
  if (bAny) CommitChanges(request.m_nInnerId);
  return true;
}
