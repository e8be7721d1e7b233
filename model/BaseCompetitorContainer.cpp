/*
 * Finds competitors by walking the id map for a registration, or through an index keyed by
 * transponder number without driver bits. IndexTransponders only adds or replaces entries. After a
 * number is dropped or a competitor removed, RebuildTransponderIndex must run, or stale entries
 * remain.
 */
#include "model/BaseCompetitorContainer.h"

#include <utility>
#include <vector>

namespace {

// Whether a word names a transponder: the number 0 and the word 0xFFFFFFFF mean none.
bool IsTransponder(uint32_t nWord) {
  // The mask alone would turn 0xFFFFFFFF into 0x1FFFFFFF, hence the separate test. 0x20000000 is
  // driver 1 with number 0, so none.
  return nWord != CBaseCompetitor::kNoTransponder && (nWord & CBaseCompetitor::kNumberMask) != 0;
}

}  // namespace

CBaseCompetitorContainer::~CBaseCompetitorContainer() {
  // The links go first, while their competitors still exist; DeleteAll then frees them.
  m_transponderIndex.Clear();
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
  // The argument is not masked: 0x20000005 misses the entry under 5.
  if (nNumber == 0 || nNumber == CBaseCompetitor::kNoTransponder) return nullptr;
  return m_transponderIndex.Find(nNumber);
}

bool CBaseCompetitorContainer::IndexTransponders(CBaseCompetitor* pCompetitor) {
  if (!pCompetitor) return false;
  bool bEntered = false;
  for (uint32_t nWord : pCompetitor->GetTransponderWords()) {
    if (!IsTransponder(nWord)) continue;
    m_transponderIndex.Set(nWord & CBaseCompetitor::kNumberMask, pCompetitor);
    bEntered = true;
  }
  return bEntered;
}

void CBaseCompetitorContainer::RebuildTransponderIndex() {
  // In ascending id order: of two competitors with one number, the later, higher id wins.
  std::vector<std::pair<uint32_t, CBaseCompetitor*>> entries;
  for (const auto& entry : m_competitors)
    for (uint32_t nWord : entry.second->GetTransponderWords())
      if (IsTransponder(nWord)) entries.emplace_back(nWord & CBaseCompetitor::kNumberMask, entry.second);
  m_transponderIndex.Assign(entries);
}
