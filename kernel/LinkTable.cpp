/*
 * Maps handles to links and owns those still connecting. A pending link stands in both maps:
 * m_Links only points to it, while m_Pending holds it until it is taken or deleted.
 */
#include "kernel/LinkTable.h"

#include "kernel/SocketPair.h"

CLinkTable::CLinkTable() = default;

CLinkTable::~CLinkTable() { DeletePending(); }

uint32_t CLinkTable::Add(CSocketPair* pLink) {
  // Handles climb, so a late notice of a deleted link does not meet its successor.
  do {
    // After 0xFFFFFFFF the count wraps to 0, which is skipped, and then passes over handles still
    // in use.
    ++m_nLastHandle;
  } while (m_nLastHandle == 0 || m_Links.count(m_nLastHandle));
  m_Links[m_nLastHandle] = pLink;
  return m_nLastHandle;
}

void CLinkTable::Remove(uint32_t nHandle) { m_Links.erase(nHandle); }

CSocketPair* CLinkTable::Find(uint32_t nHandle) const {
  auto it = m_Links.find(nHandle);
  return it == m_Links.end() ? nullptr : it->second;
}

size_t CLinkTable::GetLiveCount() const {
  size_t n = 0;
  for (const auto& [nHandle, pLink] : m_Links) n += !pLink->IsClosing();
  return n;
}

const std::shared_ptr<CLinkTotal>& CLinkTable::GetFileTotal() {
  // The bound is copied from the settings at the first call; a later change of nFileTotal does not
  // reach it.
  if (!m_pFileTotal) m_pFileTotal = std::make_shared<CLinkTotal>(m_Settings.nFileTotal);
  return m_pFileTotal;
}

void CLinkTable::KeepPending(std::unique_ptr<CSocketPair> pLink) {
  if (!pLink) return;
  const uint32_t nHandle = pLink->GetHandle();
  m_Pending[nHandle] = std::move(pLink);
}

std::unique_ptr<CSocketPair> CLinkTable::TakePending(uint32_t nHandle) {
  auto it = m_Pending.find(nHandle);
  if (it == m_Pending.end()) return nullptr;
  std::unique_ptr<CSocketPair> pLink = std::move(it->second);
  // Erases only the emptied entry; the link stays in m_Links, so Find still returns it.
  m_Pending.erase(it);
  return pLink;
}

void CLinkTable::DeletePending() {
  // Each link leaves m_Links in its destructor; the map is moved out first.
  std::map<uint32_t, std::unique_ptr<CSocketPair>> pending;
  pending.swap(m_Pending);
  pending.clear();
}
