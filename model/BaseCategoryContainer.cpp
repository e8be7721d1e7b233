#include "model/BaseCategoryContainer.h"

namespace {

// Windows-1252 folded to upper case: a-z, the accented letters 0xE0-0xFE but the division
// sign 0xF7, and the four letters whose pairs the code page keeps at 0x8A-0x9F (s and z with
// caron, the oe ligature, y with diaeresis).
unsigned char FoldCase(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return c;
  }
}

// The name without blanks, folded to upper case.
std::string LooseKey(const std::string& strName) {
  std::string key;
  key.reserve(strName.size());
  for (char c : strName)
    if (c != ' ') key.push_back(static_cast<char>(FoldCase(static_cast<unsigned char>(c))));
  return key;
}

}  // namespace

CBaseCategoryContainer::~CBaseCategoryContainer() {
  m_touched.RemoveAll();
  m_removed.RemoveAll();
  m_categories.DeleteAll();
}

CBaseCategory* CBaseCategoryContainer::FindFirst() const {
  return m_categories.begin() == m_categories.end() ? nullptr : m_categories.begin()->second;
}

CBaseCategory* CBaseCategoryContainer::FindByParentId(int32_t nParentId) const {
  if (nParentId == -1) return nullptr;
  for (const auto& entry : m_categories)
    if (entry.second->GetParentId() == nParentId) return entry.second;
  return nullptr;
}

CBaseCategory* CBaseCategoryContainer::FindByName(const std::string& strName, bool bLoose) const {
  const std::string strKey = bLoose ? LooseKey(strName) : std::string();
  for (const auto& entry : m_categories) {
    const std::string strCandidate = entry.second->GetName();
    if (strCandidate == strName) return entry.second;
    if (bLoose && LooseKey(strCandidate) == strKey) return entry.second;
  }
  return nullptr;
}
