#pragma once
#include <memory>

#include "foundation/ObjectVector.h"

// The pending changes of one entity kind, collected until their owner sends them: list 1 holds
// records of new objects, list 2 records of changed objects, list 3 records of objects to
// remove. A module never changes its copy of the data in place; the owner of the data applies
// the records and its broadcast updates every copy, the sender's included.
//
// The queue owns every record in its lists: a record lives from its creation until Clear (the
// owner's commit) or the queue's destruction, and the caller that got it must not delete it.
// The objects the records were copied from are never touched.
//
// TRecord derives from TEntity, is default-constructible with the entity's defaults and is
// filled by `record = source` (the entity's assignment, or the record's own where it copies
// more). Each list has its own cursor for the GetFirst/GetNext walks.
template <class TEntity, class TRecord>
class CModifyVector {
 public:
  CModifyVector() = default;
  CModifyVector(const CModifyVector&) = delete;
  CModifyVector& operator=(const CModifyVector&) = delete;
  virtual ~CModifyVector() { Clear(); }

  // A new record in list 1: the entity's defaults, or a copy of the source when one is given.
  TRecord* AddNew(const TEntity* pSource = nullptr) { return Append(m_new, pSource); }
  // A record built elsewhere, taken into list 1 whole (a copy would keep only what the
  // record's assignment copies).
  TRecord* AdoptNew(std::unique_ptr<TRecord> pRecord) {
    m_new.Add(pRecord.get());
    return pRecord.release();
  }
  // A copy of the source in list 2.
  TRecord* AddChanged(const TEntity& source) { return Append(m_changed, &source); }
  // A copy of the source in list 3.
  TRecord* AddRemoved(const TEntity& source) { return Append(m_removed, &source); }

  TRecord* GetFirstNew() { return m_new.GetFirst(); }
  TRecord* GetNextNew() { return m_new.GetNext(); }
  TRecord* GetFirstChanged() { return m_changed.GetFirst(); }
  TRecord* GetNextChanged() { return m_changed.GetNext(); }
  TRecord* GetFirstRemoved() { return m_removed.GetFirst(); }
  TRecord* GetNextRemoved() { return m_removed.GetNext(); }

  // The lists for counting and range-for walks; they leave the cursors alone.
  const CObjectVector<TRecord>& GetNew() const { return m_new; }
  const CObjectVector<TRecord>& GetChanged() const { return m_changed; }
  const CObjectVector<TRecord>& GetRemoved() const { return m_removed; }
  bool IsEmpty() const { return m_new.GetCount() == 0 && m_changed.GetCount() == 0 && m_removed.GetCount() == 0; }

  // Deletes the records of all three lists, also those of a list that was never sent.
  void Clear() {
    m_new.DeleteAll();
    m_changed.DeleteAll();
    m_removed.DeleteAll();
  }

 private:
  static TRecord* Append(CObjectVector<TRecord>& list, const TEntity* pSource) {
    auto pRecord = std::make_unique<TRecord>();
    if (pSource) *pRecord = *pSource;
    list.Add(pRecord.get());
    return pRecord.release();
  }

  CObjectVector<TRecord> m_new;
  CObjectVector<TRecord> m_changed;
  CObjectVector<TRecord> m_removed;
};
