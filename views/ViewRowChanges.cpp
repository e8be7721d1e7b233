#include "views/ViewRowChanges.h"

#include "views/BaseView.h"

CViewRowChanges::CViewRowChanges(CBaseView& view) : m_view(view) { m_view.SetRowChanges(this); }

CViewRowChanges::~CViewRowChanges() {
  m_view.SetRowChanges(nullptr);
  DeleteRemoved();
}

bool CViewRowChanges::HeldByView(const CBaseViewRow* pRow) const {
  return pRow && m_view.FindRow(pRow->m_nKey) == pRow;
}

void CViewRowChanges::Added(CBaseViewRow* pRow) {
  if (!HeldByView(pRow) || IsAdded(pRow)) return;
  if (m_inModified.erase(pRow)) m_Modified.Remove(pRow);
  m_Added.Add(pRow);
  m_inAdded.insert(pRow);
}

void CViewRowChanges::Modified(CBaseViewRow* pRow) {
  if (!HeldByView(pRow) || IsAdded(pRow) || IsModified(pRow)) return;
  m_Modified.Add(pRow);
  m_inModified.insert(pRow);
}

void CViewRowChanges::Removed(CBaseViewRow* pRow) {
  if (!pRow || IsRemoved(pRow)) return;
  m_view.DetachRow(pRow);  // tells OnRowLeft
  m_Removed.Add(pRow);
  m_inRemoved.insert(pRow);
}

bool CViewRowChanges::TakeBackRemoved(CBaseViewRow* pRow) {
  if (!m_inRemoved.erase(pRow)) return false;
  m_Removed.Remove(pRow);
  return true;
}

void CViewRowChanges::Send(int nKind) {
  switch (nKind) {
    case 0:
      m_view.BroadcastRows(0, m_view.GetRows());
      m_Added.RemoveAll();
      m_inAdded.clear();
      m_Modified.RemoveAll();
      m_inModified.clear();
      DeleteRemoved();
      break;
    case 1:
      if (!m_Added.GetCount()) return;
      m_view.BroadcastRows(1, m_Added);
      m_Added.RemoveAll();
      m_inAdded.clear();
      break;
    case 2:
      if (!m_Modified.GetCount()) return;
      m_view.BroadcastRows(2, m_Modified);
      m_Modified.RemoveAll();
      m_inModified.clear();
      break;
    case 3:
      if (!m_Removed.GetCount()) return;
      m_view.BroadcastRows(3, m_Removed);
      DeleteRemoved();
      break;
    default:
      break;
  }
}

void CViewRowChanges::SendInOrder(std::initializer_list<int> kinds) {
  for (int nKind : kinds) Send(nKind);
}

void CViewRowChanges::Discard() {
  m_Added.RemoveAll();
  m_inAdded.clear();
  m_Modified.RemoveAll();
  m_inModified.clear();
  DeleteRemoved();
}

void CViewRowChanges::OnRowLeft(const CBaseViewRow* pRow) {
  if (m_inAdded.erase(pRow)) m_Added.Remove(pRow);
  if (m_inModified.erase(pRow)) m_Modified.Remove(pRow);
}

void CViewRowChanges::OnAllRowsLeft() {
  m_Added.RemoveAll();
  m_inAdded.clear();
  m_Modified.RemoveAll();
  m_inModified.clear();
}

void CViewRowChanges::DeleteRemoved() {
  m_inRemoved.clear();
  m_Removed.DeleteAll();
}
