// The run's look-ups in its competitor and category containers.
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseRun.h"

bool CBaseRun::HasStartPositions() const {
  if (!m_pCompetitors) return false;
  // A start position of 0 counts as having none; the first competitor with another value ends the
  // search.
  for (const auto& entry : m_pCompetitors->GetCompetitors())
    if (entry.second->GetStartPosition() != 0) return true;
  return false;
}

CBaseCategory* CBaseRun::FindCategory(int32_t nCategoryId) const {
  if (!m_pCategories) return nullptr;
  // The three getters below all look up through here, so passing them -1 gives the rule of the
  // category with the lowest id.
  return nCategoryId == -1 ? m_pCategories->FindFirst() : m_pCategories->Find(nCategoryId);
}

uint16_t CBaseRun::GetRaceDistance(int32_t nCategoryId) const {
  const CBaseCategory* pCategory = FindCategory(nCategoryId);
  return pCategory ? pCategory->GetRaceDistance() : CBaseCategory::kNoDistance;
}

int64_t CBaseRun::GetRaceTime(int32_t nCategoryId) const {
  const CBaseCategory* pCategory = FindCategory(nCategoryId);
  // The largest 64-bit value stands for no time, so a caller must test for it before doing
  // arithmetic with the result.
  return pCategory ? pCategory->GetRaceTime() : 0x7FFFFFFFFFFFFFFFll;
}

uint8_t CBaseRun::GetFinishMethod(int32_t nCategoryId) const {
  const CBaseCategory* pCategory = FindCategory(nCategoryId);
  return pCategory ? pCategory->GetFinishMethod() : static_cast<uint8_t>(CBaseCategory::kFinishNone);
}
