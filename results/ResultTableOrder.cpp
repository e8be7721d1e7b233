// Ordering, positions, gaps, bunch times, leaders and classification of the result table.
#include "results/ResultTable.h"

#include "model/BaseCompetitor.h"

int CResultTable::CompareResult(const CResultRow* pA, const CResultRow* pB) const {
  return pA->GetCompetitorId() < pB->GetCompetitorId() ? -1 : pA->GetCompetitorId() > pB->GetCompetitorId() ? 1 : 0;
}
int CResultTable::CompareOverall(const CResultRow* pA, const CResultRow* pB) const { return CompareResult(pA, pB); }
int CResultTable::CompareHandicap(const CResultRow* pA, const CResultRow* pB) const { return CompareResult(pA, pB); }
int CResultTable::CompareBestLap(const CResultRow* pA, const CResultRow* pB) const { return CompareResult(pA, pB); }

CResultTable::RowComparator CResultTable::GetResultComparator() const {
  return m_nType == kTypeHandicap ? &CResultTable::CompareHandicap : &CResultTable::CompareResult;
}
CResultTable::GapRule CResultTable::GetResultGapRule() const {
  return m_nType == kTypeHandicap ? &CResultTable::GapByLastPassing : &CResultTable::GapByTotal;
}

int64_t CResultTable::GapByTotal(const CResultRow*, const CResultRow*) const { return kNoTime; }
int64_t CResultTable::GapByLastPassing(const CResultRow*, const CResultRow*) const { return kNoTime; }
int64_t CResultTable::GapByBestLap(const CResultRow*, const CResultRow*) const { return kNoTime; }
int64_t CResultTable::GapByCorrectedTotal(const CResultRow*, const CResultRow*) const { return kNoTime; }

void CResultTable::AddToOrders(CResultRow* pRow) {
  if (!pRow || !pRow->GetCompetitor() || pRow->GetCompetitor()->IsHidden()) return;
  m_resultOrder.Add(pRow);
  m_bestLapOrder.Add(pRow);
  m_overallOrder.Add(pRow);
  const int32_t nCategory = pRow->GetCompetitor()->GetCategory();
  CRowVector* pResult = m_categoryResultRows.Lookup(nCategory);
  CRowVector* pBest = m_categoryBestLapRows.Lookup(nCategory);
  if (!pResult) {
    pResult = new CRowVector;
    pBest = new CRowVector;
    m_categoryResultRows.SetAt(nCategory, pResult);
    m_categoryBestLapRows.SetAt(nCategory, pBest);
    const int nIndex = static_cast<int>(m_categoryIndexes.size());
    m_categoryIndexes[nCategory] = nIndex;
  }
  pResult->Add(pRow);
  pBest->Add(pRow);
  pRow->SetCategoryVectors(pResult, pBest);
}

int CResultTable::MoveUp(CResultRow*, CRowVector&, int, bool, RowComparator) { return 0; }
int CResultTable::MoveUpOverall(CResultRow*) { return 0; }
void CResultTable::UpdateOrdersAfterLap(CResultRow*) {}
void CResultTable::SortRows() {}
void CResultTable::ComputeGaps(int, CRowVector&, int, GapRule) {}
void CResultTable::ComputeBunchTimes(int) {}
void CResultTable::RecordLeaderChange() {}
void CResultTable::UpdateLappedStates() {}
void CResultTable::ApplyCorrectionPositions() {}
void CResultTable::UpdateClassification() {}

CResultTable::CRowVector* CResultTable::GetSortedRows(int nIndex) {
  return nIndex == kOrderResult ? &m_resultOrder : nIndex == kOrderBestLap ? &m_bestLapOrder : nullptr;
}
CResultTable::CRowVectorMap* CResultTable::GetGroupedRows(int nIndex) {
  return nIndex == kOrderCategoryResult ? &m_categoryResultRows : &m_categoryBestLapRows;
}
CResultTable::CRowVector* CResultTable::GetGroupRows(int32_t nCategoryId, int nIndex) {
  CRowVectorMap* pMap = GetGroupedRows(nIndex);
  return pMap ? pMap->Lookup(nCategoryId) : nullptr;
}
CResultRow* CResultTable::GetRowAtPosition(int, int) { return nullptr; }
int CResultTable::GetCategoryIndex(int32_t nCategoryId) const {
  auto it = m_categoryIndexes.find(nCategoryId);
  return it == m_categoryIndexes.end() ? -1 : it->second;
}
int64_t CResultTable::GetElapsedTime(int64_t*, int32_t) { return kNoTime; }
int CResultTable::GetCategoryLapOffset(const CBaseCategory*) { return -1; }
int64_t CResultTable::GetRemainingTime(const CBaseCategory*, int64_t, int64_t* pOutTime) {
  if (pOutTime) *pOutTime = kNoTime;
  return kNoTime;
}
CLapRow* CResultTable::FindCategoryFlagLap(int32_t) const { return nullptr; }
