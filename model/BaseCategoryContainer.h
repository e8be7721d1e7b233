#pragma once
#include <cstdint>
#include <string>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "model/BaseCategory.h"

// The categories of one event, run or merge, shared by the data manager's container and the
// modules' live copies. The container owns the categories of its id map; the touched and
// removed lists only link them, as for competitors.
class CBaseCategoryContainer {
 public:
  CBaseCategoryContainer() = default;
  CBaseCategoryContainer(const CBaseCategoryContainer&) = delete;
  CBaseCategoryContainer& operator=(const CBaseCategoryContainer&) = delete;
  virtual ~CBaseCategoryContainer();

  CObjectMap<uint32_t, CBaseCategory>& GetCategories() { return m_categories; }
  const CObjectMap<uint32_t, CBaseCategory>& GetCategories() const { return m_categories; }
  CObjectVector<CBaseCategory>& GetTouched() { return m_touched; }
  CObjectVector<CBaseCategory>& GetRemoved() { return m_removed; }

  CBaseCategory* Find(int32_t nId) const { return m_categories.Lookup(static_cast<uint32_t>(nId)); }
  // The category with the lowest id; null when there is none.
  CBaseCategory* FindFirst() const;
  // The first category, in ascending id order, whose parent id is the id; null for -1.
  CBaseCategory* FindByParentId(int32_t nParentId) const;
  // The first category, in ascending id order, named exactly so; with bLoose also one whose
  // name equals it when blanks are removed from both and letter case is ignored (in the
  // system's code page, Windows-1252, whatever the process locale).
  CBaseCategory* FindByName(const std::string& strName, bool bLoose) const;

 protected:
  CObjectMap<uint32_t, CBaseCategory> m_categories;
  CObjectVector<CBaseCategory> m_touched;
  CObjectVector<CBaseCategory> m_removed;
};
