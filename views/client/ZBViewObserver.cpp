/*
 * Ends the links between an observer and its views from the observer's side; the destructor walks
 * a copy, since RemoveObserver may change m_Views.
 */
#include "views/client/ZBViewObserver.h"

#include <vector>

#include "views/client/ZBView.h"

CZBViewObserver::~CZBViewObserver() {
  const std::vector<CZBView*> views(m_Views.begin(), m_Views.end());
  for (CZBView* pView : views) pView->RemoveObserver(this);
  m_Views.RemoveAll();
}

void CZBViewObserver::AttachView(CZBView* pView) {
  if (pView) pView->AddObserver(this);
}

void CZBViewObserver::DetachView(CZBView* pView) {
  if (pView) pView->RemoveObserver(this);
}
