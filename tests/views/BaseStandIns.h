/*
 * Lets a test plant categories under a run, merge or event id and read them back through
 * FindCategory. Runs and events point the base class's m_pCategories at a container inside
 * themselves, while merge categories sit in a map beside the merges, keyed by merge id. An owner
 * has to be added under an id carrying its kind bit, or the lookup goes elsewhere or finds
 * nothing.
 */
#pragma once
// Stand-ins with categories, for the views that look a competitor's category up in their run,
// merge or event: CTestRun and CTestEvent hold a category container of their own, and
// CCategoryTestData adds them and merges with categories to the test data.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "views/ViewStandIns.h"

namespace viewtest {

inline CBaseCategory& AddCategoryTo(CBaseCategoryContainer& container, int32_t nId, const std::string& strName) {
  auto* p = new CBaseCategory;
  p->SetId(nId);
  p->SetName(strName);
  // A category already stored under this id is deleted before SetAt overwrites its pointer, so
  // references returned earlier for the same id dangle.
  delete container.GetCategories().Lookup(static_cast<uint32_t>(nId));
  container.GetCategories().SetAt(static_cast<uint32_t>(nId), p);
  return *p;
}

class CTestRun : public CBaseRun {
 public:
  CTestRun() { m_pCategories = &m_categories; }
  // m_categories is destroyed before the base destructor runs, so the pointer is cleared here to
  // keep the base from seeing a dead container.
  ~CTestRun() override { m_pCategories = nullptr; }
  CBaseCategory& AddCategory(int32_t nId, const std::string& strName) { return AddCategoryTo(m_categories, nId, strName); }
  void SetTrack(CBaseTrack* pTrack) { m_pTrack = pTrack; }

 private:
  CBaseCategoryContainer m_categories;
};

class CTestEvent : public CBaseEvent {
 public:
  CTestEvent() { m_pCategories = &m_categories; }
  ~CTestEvent() override { m_pCategories = nullptr; }
  CBaseCategory& AddCategory(int32_t nId, const std::string& strName) { return AddCategoryTo(m_categories, nId, strName); }

 private:
  CBaseCategoryContainer m_categories;
};

class CCategoryTestData : public CTestData {
 public:
  CTestRun& AddRun(uint32_t nId, const std::string& strName) {
    auto p = std::make_unique<CTestRun>();
    p->SetId(static_cast<int32_t>(nId));
    p->SetName(strName);
    // Taken before the move, and still valid after it because only ownership changes hands. Adding
    // the same id again destroys this run.
    CTestRun& run = *p;
    m_runs[nId] = std::move(p);
    return run;
  }
  CTestEvent& AddEvent(uint32_t nId, const std::string& strName) {
    auto p = std::make_unique<CTestEvent>();
    p->SetId(static_cast<int32_t>(nId));
    p->SetName(strName);
    CTestEvent& event = *p;
    m_events[nId] = std::move(p);
    return event;
  }
  CBaseCategory& AddMergeWithCategory(uint32_t nId, const std::string& strName, int32_t nCategory,
                                      const std::string& strCategory) {
    Add(m_merges, nId, strName);
    // The first use of a merge id creates its container; later calls with that id add to the same
    // one.
    return AddCategoryTo(m_mergeCategories[nId], nCategory, strCategory);
  }
  // As the data client does: by the owner id's kind bit, the run's first.
  CBaseCategory* FindCategory(uint32_t nOwnerId, int32_t nCategoryId) override {
    const CBaseCategoryContainer* pContainer = nullptr;
    // The first matching bit decides, with no fallback: 0x60000001 is looked up as a run only,
    // 0x80000001 as an event, and 5 gives null.
    if (nOwnerId & 0x40000000) {
      const CBaseRun* pRun = FindRun(nOwnerId);
      pContainer = pRun ? pRun->GetCategoryContainer() : nullptr;
    } else if (nOwnerId & 0x20000000) {
      auto it = m_mergeCategories.find(nOwnerId);
      pContainer = it == m_mergeCategories.end() ? nullptr : &it->second;
    } else if (nOwnerId & 0x80000000) {
      const CBaseEvent* pEvent = FindEvent(nOwnerId);
      pContainer = pEvent ? pEvent->GetCategoryContainer() : nullptr;
    }
    return pContainer ? pContainer->Find(nCategoryId) : nullptr;
  }

 private:
  std::map<uint32_t, CBaseCategoryContainer> m_mergeCategories;
};

}  // namespace viewtest
