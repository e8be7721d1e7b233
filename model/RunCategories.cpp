// The live run's category operations over its competitor and category containers.
#include <vector>

#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "model/Run.h"

CModifyCategory* CRun::RemoveCategory(int32_t nId) {
  if (!m_pCategoryContainer || !m_pCategories || !m_pCategories->Find(nId)) return nullptr;
  if (m_pCompetitors) {
    // The ids first: the walk must not depend on what the records do to the container.
    std::vector<int32_t> ids;
    for (const auto& entry : m_pCompetitors->GetCompetitors())
      if (entry.second->GetCategory() == nId) ids.push_back(entry.second->GetId());
    for (int32_t nCompetitorId : ids) RemoveCompetitor(nCompetitorId);
  }
  return m_pCategoryContainer->RemoveCategory(nId);
}

CBaseCategory* CRun::GetFirstCategory() { return m_pCategories ? m_pCategories->GetCategories().GetFirst() : nullptr; }

CBaseCategory* CRun::GetNextCategory() { return m_pCategories ? m_pCategories->GetCategories().GetNext() : nullptr; }
