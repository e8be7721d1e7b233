/*
 * Collects a view's row changes until Send broadcasts and empties them. Each list is paired with a
 * pointer set that answers membership without a search, so the two must change together. The view
 * calls back when rows leave or join, and a refill feeds Modified with the rows that really
 * differ.
 */
#include "views/ViewRowChanges.h"

#include <cstring>

#include "views/BaseView.h"

CViewRowChanges::CViewRowChanges(CBaseView& view) : m_view(view) { m_view.SetRowChanges(this); }

CViewRowChanges::~CViewRowChanges() {
  // Unregister first, so that the view cannot call back into lists that are going away.
  m_view.SetRowChanges(nullptr);
  DeleteRemoved();
}

bool CViewRowChanges::HeldByView(const CBaseViewRow* pRow) const {
  // The pointer is compared too: another row object with the same key does not count as held.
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
  // Detach before listing: the callback clears the row from the added and modified lists while it
  // is still alive.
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
      if (!m_Modified.GetCount()) {
        // Label texts that changed while no row did reach the consoles in an empty change.
        if (m_view.LabelsChangedSinceBroadcast()) m_view.BroadcastRows(2, m_Modified);
        return;
      }
      m_view.BroadcastRows(2, m_Modified);
      m_Modified.RemoveAll();
      m_inModified.clear();
      break;
    case 3:
      if (!m_Removed.GetCount()) return;
      m_view.BroadcastRows(3, m_Removed);
      // The rows are deleted only now because the broadcast reads them.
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

void CViewRowChanges::BeginRefill() {
  m_refill.clear();
  m_before.clear();
  for (const CBaseViewRow* pRow : m_view.GetRows()) {
    SBefore& before = m_refill[pRow];
    before.nLabel = pRow->m_nLabel;
    before.nPosition = pRow->m_nPosition;
  }
}

void CViewRowChanges::Refilling(const CBaseViewRow* pRow) {
  const auto it = m_refill.find(pRow);
  // A second call for the same row keeps the first copy, the state before the refill.
  if (it == m_refill.end() || it->second.bCells) return;
  it->second.bCells = true;
  // An offset survives the buffer's reallocation, where a pointer would not. After a first row of
  // 40 bytes, the next row has nAt 40.
  it->second.nAt = m_before.size();
  it->second.nLength = pRow->GetLength();
  m_before.insert(m_before.end(), pRow->GetData(), pRow->GetData() + pRow->GetLength());
}

void CViewRowChanges::EndRefill() {
  for (CBaseViewRow* pRow : m_view.GetRows()) {
    const auto it = m_refill.find(pRow);
    // A row that joined the view meanwhile is listed as added, if at all.
    if (it == m_refill.end()) continue;
    const SBefore& before = it->second;
    bool bSame = before.nLabel == pRow->m_nLabel && before.nPosition == pRow->m_nPosition;
    // Rows that were not refilled are judged by label and position alone.
    if (bSame && before.bCells)
      bSame = before.nLength == pRow->GetLength() &&
              (before.nLength == 0 || std::memcmp(m_before.data() + before.nAt, pRow->GetData(), before.nLength) == 0);
    if (!bSame) Modified(pRow);
  }
  m_refill.clear();
  // The copies of one refill are not kept: the view's heap is what its rows hold.
  std::vector<uint8_t>().swap(m_before);
}

void CViewRowChanges::OnRowLeft(const CBaseViewRow* pRow) {
  // Forgetting the address keeps a later row allocated there from being compared with old cells.
  m_refill.erase(pRow);
  if (m_inAdded.erase(pRow)) m_Added.Remove(pRow);
  if (m_inModified.erase(pRow)) m_Modified.Remove(pRow);
}

// The removed list stays, since it owns rows that have already left the view.
void CViewRowChanges::OnAllRowsLeft() {
  m_refill.clear();
  m_Added.RemoveAll();
  m_inAdded.clear();
  m_Modified.RemoveAll();
  m_inModified.clear();
}

void CViewRowChanges::DeleteRemoved() {
  m_inRemoved.clear();
  m_Removed.DeleteAll();
}
