#pragma once
#include "foundation/ObjectVector.h"

class CZBView;

// What shows a client's view (a table on screen, an export): it learns of a new definition
// and of every change of the rows. Kinds: 0 all rows, 1 added, 2 modified, 3 removed.
//
// Attachment is two-way: CZBView::AddObserver and CZBViewObserver::AttachView both enter the
// view in m_Views and the observer in the view, so an observer that is destroyed first
// detaches itself, and a view that is destroyed first tells its observers (OnViewDeleted).
// An observer may attach or detach from within its callbacks; the view settles either once
// the message being applied is done. It must not delete the view from a callback.
class CZBViewObserver {
 public:
  CZBViewObserver() = default;
  virtual ~CZBViewObserver();
  CZBViewObserver(const CZBViewObserver&) = delete;
  CZBViewObserver& operator=(const CZBViewObserver&) = delete;

  virtual void OnDefinition(CZBView* /*pView*/) {}
  // Never called by the view; for owners that clear a view themselves.
  virtual void OnCleared(CZBView* /*pView*/) {}
  virtual void OnRowsChanging(int /*nKind*/, CZBView* /*pView*/) {}
  virtual void OnRowsChanged(int nKind, CZBView* pView) = 0;
  virtual void OnViewDeleted(CZBView* /*pView*/) {}

  void AttachView(CZBView* pView);
  void DetachView(CZBView* pView);

  CObjectVector<CZBView> m_Views;  // not owned
};
