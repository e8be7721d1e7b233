#include "model/BaseCompetitorContainer.h"

CBaseCompetitorContainer::~CBaseCompetitorContainer() {
  m_transponderIndex.clear();
  m_touched.RemoveAll();
  m_removed.RemoveAll();
  m_competitors.DeleteAll();
}

CBaseCompetitor* CBaseCompetitorContainer::FindByRegistration(const std::string& strRegistration) const {
  for (const auto& entry : m_competitors)
    if (entry.second->GetRegistration() == strRegistration) return entry.second;
  return nullptr;
}

CBaseCompetitor* CBaseCompetitorContainer::FindByTransponder(uint32_t nNumber) const {
  if (nNumber == 0 || nNumber == CBaseCompetitor::kNoTransponder) return nullptr;
  auto it = m_transponderIndex.find(nNumber);
  return it == m_transponderIndex.end() ? nullptr : it->second;
}

bool CBaseCompetitorContainer::IndexTransponders(CBaseCompetitor* pCompetitor) {
  if (!pCompetitor) return false;
  bool bEntered = false;
  for (uint32_t nWord : pCompetitor->GetTransponderWords()) {
    const uint32_t nNumber = nWord & CBaseCompetitor::kNumberMask;
    if (nNumber == 0 || nWord == CBaseCompetitor::kNoTransponder) continue;
    m_transponderIndex[nNumber] = pCompetitor;
    bEntered = true;
  }
  return bEntered;
}

void CBaseCompetitorContainer::RebuildTransponderIndex() {
  m_transponderIndex.clear();
  for (const auto& entry : m_competitors) IndexTransponders(entry.second);
}
