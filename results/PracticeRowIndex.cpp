#include "results/PracticeRowIndex.h"

CPracticeRow* CPracticeRowIndex::Find(uint32_t nKey) const {
  if (m_slots.empty()) return nullptr;
  const size_t nMask = m_slots.size() - 1;
  for (size_t i = Home(nKey);; i = (i + 1) & nMask) {
    const SSlot& slot = m_slots[i];
    if (!slot.pRow) return nullptr;
    if (slot.nKey == nKey) return slot.pRow;
  }
}

void CPracticeRowIndex::Set(uint32_t nKey, CPracticeRow* pRow) {
  if (!pRow) return Erase(nKey);
  if (2 * (m_nCount + 1) > m_slots.size()) Grow();
  const size_t nMask = m_slots.size() - 1;
  for (size_t i = Home(nKey);; i = (i + 1) & nMask) {
    SSlot& slot = m_slots[i];
    if (!slot.pRow) {
      slot = {nKey, pRow};
      ++m_nCount;
      return;
    }
    if (slot.nKey == nKey) {
      slot.pRow = pRow;
      return;
    }
  }
}

void CPracticeRowIndex::Erase(uint32_t nKey) {
  if (m_slots.empty()) return;
  const size_t nMask = m_slots.size() - 1;
  size_t i = Home(nKey);
  while (m_slots[i].pRow && m_slots[i].nKey != nKey) i = (i + 1) & nMask;
  if (!m_slots[i].pRow) return;
  // Backward shift: entries after the hole that may sit in it move up, so no probe sequence
  // is ever broken by a free slot.
  for (size_t j = (i + 1) & nMask; m_slots[j].pRow; j = (j + 1) & nMask) {
    const size_t nHome = Home(m_slots[j].nKey);
    // Whether nHome lies cyclically in (i, j]: then the entry stays.
    const bool bStays = i <= j ? (i < nHome && nHome <= j) : (i < nHome || nHome <= j);
    if (bStays) continue;
    m_slots[i] = m_slots[j];
    i = j;
  }
  m_slots[i] = {0, nullptr};
  --m_nCount;
}

void CPracticeRowIndex::Clear() {
  m_slots.clear();
  m_nCount = 0;
}

void CPracticeRowIndex::Grow() {
  std::vector<SSlot> old;
  old.swap(m_slots);
  m_slots.assign(old.empty() ? 64 : old.size() * 2, SSlot{0, nullptr});
  m_nCount = 0;
  for (const SSlot& slot : old)
    if (slot.pRow) Set(slot.nKey, slot.pRow);
}
