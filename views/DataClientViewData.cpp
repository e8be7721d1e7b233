/*
 * Finds categories and runs for the views in the data client; bits of the owner id decide whether
 * a run, a merge or an event is asked for the category, and an owner that is not found gives null.
 */
#include "views/DataClientViewData.h"

#include "model/BaseCategoryContainer.h"
#include "model/EntityConventions.h"


CBaseCategory* CDataClientViewData::FindCategory(uint32_t nOwnerId, int32_t nCategoryId) {
  const int32_t nId = static_cast<int32_t>(nOwnerId);
  if (nOwnerId & kRunIdBit) {
    CRun* pRun = m_pData->FindRun(nId);
    CBaseCategoryContainer* pCategories = pRun ? pRun->GetCategoryContainer() : nullptr;
    return pCategories ? pCategories->Find(nCategoryId) : nullptr;
  }
  if (nOwnerId & kMergeIdBit) {
    CMerge* pMerge = m_pData->FindMerge(nId);
    return pMerge ? pMerge->FindCategory(nCategoryId) : nullptr;
  }
  if (nOwnerId & kEventIdBit) {
    Cevent* pEvent = m_pData->FindEvent(nId);
    return pEvent ? pEvent->FindCategory(nCategoryId) : nullptr;
  }
  return nullptr;
}

// Empties the list first, so a reused vector holds only the present runs.
void CDataClientViewData::CollectRuns(std::vector<CBaseRun*>& runs) {
  runs.clear();
  for (const auto& entry : m_pData->GetRuns()) runs.push_back(entry.second);
}
