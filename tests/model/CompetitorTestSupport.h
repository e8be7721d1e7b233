#pragma once
// Helpers of the competitor, category and run look-up tests: a run that holds containers of
// its own, and quick builders of competitors and categories filed in them.
#include <memory>
#include <string>
#include <vector>

#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseRun.h"

namespace competitortest {

// Files a new competitor under its id; the container owns it.
inline CBaseCompetitor& AddCompetitor(CBaseCompetitorContainer& container, int32_t nId,
                                      const std::vector<uint32_t>& words = {}, int32_t nCategory = -1) {
  auto p = std::make_unique<CBaseCompetitor>();
  p->SetId(nId);
  p->SetCategory(nCategory);
  for (size_t i = 0; i < words.size(); ++i) p->SetTransponderAt(static_cast<int>(i), words[i]);
  CBaseCompetitor& c = *p;
  container.GetCompetitors().SetAt(static_cast<uint32_t>(nId), p.release());
  return c;
}

inline CBaseCategory& AddCategory(CBaseCategoryContainer& container, int32_t nId, const std::string& strName = "",
                                  int32_t nParentId = -1) {
  auto p = std::make_unique<CBaseCategory>();
  p->SetId(nId);
  p->SetName(strName);
  p->SetParentId(nParentId);
  CBaseCategory& c = *p;
  container.GetCategories().SetAt(static_cast<uint32_t>(nId), p.release());
  return c;
}

// A run whose competitor and category containers belong to the test.
class CRunWithContainers : public CBaseRun {
 public:
  CRunWithContainers() {
    m_pCompetitors = &m_competitorStore;
    m_pCategories = &m_categoryStore;
  }
  void DropContainers() {
    m_pCompetitors = nullptr;
    m_pCategories = nullptr;
  }
  CBaseCompetitorContainer m_competitorStore;
  CBaseCategoryContainer m_categoryStore;
};

}  // namespace competitortest
