#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/ObjectVector.h"

// What a notification says happened. Kind 0 means the whole set was (re)loaded.
enum : int32_t { kChangeAll = 0, kChangeAdded = 1, kChangeModified = 2, kChangeRemoved = 3 };

// The tag of a notification that no message caused.
constexpr int64_t kNoTag = 0x7FFFFFFFFFFFFFFFll;

// The kind to announce after a change record was applied to an entity whose flags carry the
// deleted mark (bit 0): setting the mark is a removal, clearing it an addition.
inline int32_t ChangeKindForDeletedMark(uint32_t nOldFlags, uint32_t nNewFlags) {
  const bool bWas = (nOldFlags & 1u) != 0, bIs = (nNewFlags & 1u) != 0;
  if (!bWas && bIs) return kChangeRemoved;
  if (bWas && !bIs) return kChangeAdded;
  return kChangeModified;
}

// The observers a notification walk has still to call. A few are held without allocating:
// nearly every subject has one or two observers, and some are told of every passing.
template <class TObserver>
class CPendingObservers {
 public:
  CPendingObservers() = default;
  CPendingObservers(const CPendingObservers&) = delete;
  CPendingObservers& operator=(const CPendingObservers&) = delete;

  template <class It>
  void Assign(It first, It last) {
    m_nCount = static_cast<size_t>(last - first);
    if (m_nCount > kInline) {
      m_heap.assign(first, last);
      m_p = m_heap.data();
    } else {
      std::copy(first, last, m_inline);
      m_p = m_inline;
    }
  }
  // Every entry struck: nobody is called any more.
  void StrikeAll() { std::fill(begin(), end(), nullptr); }
  size_t size() const { return m_nCount; }
  TObserver*& operator[](size_t i) { return m_p[i]; }
  TObserver** begin() { return m_p; }
  TObserver** end() { return m_p + m_nCount; }

 private:
  static constexpr size_t kInline = 4;
  TObserver* m_inline[kInline] = {};
  std::vector<TObserver*> m_heap;
  TObserver** m_p = m_inline;
  size_t m_nCount = 0;
};

// The observers of one subject, in the order they attached. Neither side owns the other.
//
// A notification walk calls the observers from the one attached last to the one attached
// first. It works on the list as it stood when the walk began, and an observer that leaves
// the list during the walk (it unsubscribes or is destroyed, whoever causes it) is struck from
// every walk in progress, so it is never called afterwards and the walk never reads past the
// list. Observers attached during a walk are not called by it. The list may even be destroyed
// by an observer it is calling: every walk in progress then ends without touching it again.
template <class TObserver>
class CObserverList {
 public:
  CObserverList() = default;
  CObserverList(const CObserverList&) = delete;
  CObserverList& operator=(const CObserverList&) = delete;
  ~CObserverList() {
    for (CWalkState* pWalk : m_walks) {
      pWalk->pending.StrikeAll();
      pWalk->bListGone = true;
    }
  }

  int GetCount() const { return m_list.GetCount(); }
  bool Contains(const TObserver* p) const { return m_list.Contains(p); }
  TObserver* ElementAt(int nIndex) const { return m_list.ElementAt(nIndex); }

  // Appends unless already present.
  void Add(TObserver* p) {
    if (p) m_list.Add(p, true);
  }

  // Removes the first occurrence; 1 when found, else 0.
  int Remove(const TObserver* p) {
    const int nFound = m_list.Remove(p);
    if (nFound)
      for (CWalkState* pWalk : m_walks)
        for (TObserver*& q : pWalk->pending)
          if (q == p) q = nullptr;
    return nFound;
  }

  // Removes and returns the observer attached first; null when the list is empty.
  TObserver* TakeFirst() {
    TObserver* p = m_list.ElementAt(0);
    if (p) Remove(p);
    return p;
  }

  template <class Fn>
  void WalkNewestFirst(Fn&& fn) {
    CWalk walk(*this);
    CPendingObservers<TObserver>& pending = walk.m_state.pending;
    for (size_t k = pending.size(); k-- > 0;)
      if (TObserver* p = pending[k]) fn(p);
  }

  // The same walk from the observer attached first to the one attached last.
  template <class Fn>
  void WalkOldestFirst(Fn&& fn) {
    CWalk walk(*this);
    CPendingObservers<TObserver>& pending = walk.m_state.pending;
    for (size_t k = 0; k < pending.size(); ++k)
      if (TObserver* p = pending[k]) fn(p);
  }

 private:
  // One walk in progress: the observers still to call, and whether the list died under it.
  struct CWalkState {
    CPendingObservers<TObserver> pending;
    bool bListGone = false;
  };

  // Registers a walk for the time of the call, also when an observer throws; a list that was
  // destroyed meanwhile is left alone.
  class CWalk {
   public:
    explicit CWalk(CObserverList& list) : m_list(list) {
      m_state.pending.Assign(list.m_list.begin(), list.m_list.end());
      m_list.m_walks.push_back(&m_state);
    }
    ~CWalk() {
      if (!m_state.bListGone) m_list.m_walks.pop_back();
    }
    CWalk(const CWalk&) = delete;
    CWalk& operator=(const CWalk&) = delete;

    CObserverList& m_list;
    CWalkState m_state;
  };

  CObjectVector<TObserver> m_list;
  std::vector<CWalkState*> m_walks;
};

template <class TSubject, class TObserver>
class CLinkedObserver;
template <class TSubject, class TObserver>
class COverridableObserver;

// Subject side of a pair whose link the observer makes in both lists directly. A copy of a
// subject starts without observers, and assigning to one keeps its own: watchers belong to
// the object, not to its data.
//
// The concrete subject's destructor calls DetachAll(this): each observer, first attached to
// last, drops the subject and receives OnSubjectRemoved.
template <class TSubject, class TObserver>
class CLinkedSubject {
 public:
  virtual ~CLinkedSubject() = default;

  int GetObserverCount() const { return m_observers.GetCount(); }
  bool HasObserver(const TObserver* p) const { return m_observers.Contains(p); }

 protected:
  CLinkedSubject() = default;
  CLinkedSubject(const CLinkedSubject&) {}
  CLinkedSubject& operator=(const CLinkedSubject&) { return *this; }

  void DetachAll(TSubject* pSelf) {
    while (TObserver* p = m_observers.TakeFirst()) p->Detach(pSelf);
  }

  // For owners that keep an observer in this list without a link back (the observer's own
  // list is not touched): such an observer must be taken out again before it is destroyed.
  void AddToObserverList(TObserver* p) { m_observers.Add(p); }
  int RemoveFromObserverList(const TObserver* p) { return m_observers.Remove(p); }

  CObserverList<TObserver> m_observers;

 private:
  friend class CLinkedObserver<TSubject, TObserver>;
};

// Observer side of such a pair. The concrete observer's destructor calls LeaveAll(this),
// which takes it out of every subject it watches without calling them.
template <class TSubject, class TObserver>
class CLinkedObserver {
 public:
  CLinkedObserver() = default;
  CLinkedObserver(const CLinkedObserver&) = delete;
  CLinkedObserver& operator=(const CLinkedObserver&) = delete;
  virtual ~CLinkedObserver() = default;

  // Links both ways; attaching twice leaves one link.
  void Attach(TSubject* pSubject) {
    if (!pSubject) return;
    m_subjects.Add(pSubject, true);
    Links(pSubject).m_observers.Add(Self());
  }

  // Unlinks both ways; 1 when the observer was in the subject's list, else 0.
  int Unsubscribe(TSubject* pSubject) {
    if (!pSubject) return 0;
    m_subjects.Remove(pSubject);
    return Links(pSubject).m_observers.Remove(Self());
  }

  // Called by a subject that is being destroyed; it empties its own list itself.
  void Detach(TSubject* pSubject) {
    m_subjects.Remove(pSubject);
    Self()->OnSubjectRemoved(pSubject);
  }

  int GetSubjectCount() const { return m_subjects.GetCount(); }
  bool IsAttachedTo(const TSubject* p) const { return m_subjects.Contains(p); }

 protected:
  void LeaveAll(TObserver* pSelf) {
    while (TSubject* p = m_subjects.ElementAt(0)) {
      m_subjects.Remove(p);
      Links(p).m_observers.Remove(pSelf);
    }
  }

 private:
  TObserver* Self() { return static_cast<TObserver*>(this); }
  static CLinkedSubject<TSubject, TObserver>& Links(TSubject* p) { return *p; }

  CObjectVector<TSubject> m_subjects;
};

// Subject side of a pair whose subject lets its owner see every observer arrive and leave:
// observers attach and leave only through the virtual AddObserver and RemoveObserver, which
// an owner overrides (base operation first, then its own step). The destructor detaches every
// observer without calling RemoveObserver.
template <class TSubject, class TObserver>
class COverridableSubject {
 public:
  virtual ~COverridableSubject() = default;

  // Appends the observer unless it is already in the list.
  virtual void AddObserver(TObserver* pObserver) { m_observers.Add(pObserver); }
  // Removes its first occurrence; 1 when found, else 0.
  virtual int RemoveObserver(TObserver* pObserver) { return m_observers.Remove(pObserver); }

  int GetObserverCount() const { return m_observers.GetCount(); }
  bool HasObserver(const TObserver* p) const { return m_observers.Contains(p); }

 protected:
  COverridableSubject() = default;
  COverridableSubject(const COverridableSubject&) {}
  COverridableSubject& operator=(const COverridableSubject&) { return *this; }

  void DetachAll(TSubject* pSelf) {
    while (TObserver* p = m_observers.TakeFirst()) p->Detach(pSelf);
  }

  CObserverList<TObserver> m_observers;
};

template <class TSubject, class TObserver>
class COverridableObserver {
 public:
  COverridableObserver() = default;
  COverridableObserver(const COverridableObserver&) = delete;
  COverridableObserver& operator=(const COverridableObserver&) = delete;
  virtual ~COverridableObserver() = default;

  // Records the subject once, then always asks the subject to add the observer, so an
  // owner's override runs even when the link already existed.
  void Attach(TSubject* pSubject) {
    if (!pSubject) return;
    m_subjects.Add(pSubject, true);
    pSubject->AddObserver(Self());
  }

  int Unsubscribe(TSubject* pSubject) {
    if (!pSubject) return 0;
    m_subjects.Remove(pSubject);
    return pSubject->RemoveObserver(Self());
  }

  void Detach(TSubject* pSubject) {
    m_subjects.Remove(pSubject);
    Self()->OnSubjectRemoved(pSubject);
  }

  int GetSubjectCount() const { return m_subjects.GetCount(); }
  bool IsAttachedTo(const TSubject* p) const { return m_subjects.Contains(p); }

 protected:
  // Leaves every subject through RemoveObserver, first to last, so owners see the departure.
  void LeaveAll(TObserver* pSelf) {
    while (TSubject* p = m_subjects.ElementAt(0)) {
      m_subjects.Remove(p);
      p->RemoveObserver(pSelf);
    }
  }

 private:
  TObserver* Self() { return static_cast<TObserver*>(this); }

  CObjectVector<TSubject> m_subjects;
};
