#include "views/DataClientViewData.h"

#include "model/BaseCategoryContainer.h"

namespace {

constexpr uint32_t kRunBit = 0x40000000;
constexpr uint32_t kMergeBit = 0x20000000;
constexpr uint32_t kEventBit = 0x80000000;

}  // namespace

CBaseCategory* CDataClientViewData::FindCategory(uint32_t nOwnerId, int32_t nCategoryId) {
  const int32_t nId = static_cast<int32_t>(nOwnerId);
  if (nOwnerId & kRunBit) {
    CRun* pRun = m_pData->FindRun(nId);
    CBaseCategoryContainer* pCategories = pRun ? pRun->GetCategoryContainer() : nullptr;
    return pCategories ? pCategories->Find(nCategoryId) : nullptr;
  }
  if (nOwnerId & kMergeBit) {
    CMerge* pMerge = m_pData->FindMerge(nId);
    return pMerge ? pMerge->FindCategory(nCategoryId) : nullptr;
  }
  if (nOwnerId & kEventBit) {
    Cevent* pEvent = m_pData->FindEvent(nId);
    return pEvent ? pEvent->FindCategory(nCategoryId) : nullptr;
  }
  return nullptr;
}

void CDataClientViewData::CollectRuns(std::vector<CBaseRun*>& runs) {
  runs.clear();
  for (const auto& entry : m_pData->GetRuns()) runs.push_back(entry.second);
}
