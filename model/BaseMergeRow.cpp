/*
 * Serialises one row of a merged classification and looks up its cells and column texts. The total
 * cell exists from construction on, so the code can dereference it without a check; the other
 * cells are owned through a plain pointer list and must be deleted explicitly.
 */
#include "model/BaseMergeRow.h"

#include "model/BinaryFields.h"

CBaseMergeRow::CBaseMergeRow() : m_pTotalCell(std::make_unique<CBaseMergeCell>()) {}

CBaseMergeRow::~CBaseMergeRow() { m_cells.DeleteAll(); }

void CBaseMergeRow::Serialize(CZBBuffer& buffer, bool bLoad) {
  // The binary form carries the first and last name but not the combined name, which is brought up
  // to date here.
  if (!bLoad) DeriveName();
  SerializeEntity(*this, buffer, bLoad, m_nRowId);
}

CBaseMergeCell* CBaseMergeRow::FindCell(int32_t nSourceId) const {
  for (CBaseMergeCell* p : m_cells)
    if (p->GetId() == nSourceId) return p;
  return nullptr;
}

std::string CBaseMergeRow::GetColumnValue(const std::string& strKey) const {
  if (strKey == "registration") return m_strRegistration;
  if (strKey == "driverregistration") return m_strDriverRegistration;
  if (strKey == "firstname") return m_strFirstName;
  if (strKey == "lastname") return m_strLastName;
  if (strKey == "name") return m_strFirstName + " " + m_strLastName;
  if (strKey == "no") return m_strNumber;
  // The category text whole, however long it is.
  if (strKey == "category") return m_strCategoryText;
  if (strKey == "noclass") return m_strNumber + m_strCategoryText;
  static const std::string kAdditional = "additional";
  // The bare word "additional" without a number is refused here too.
  if (strKey.compare(0, kAdditional.size(), kAdditional) != 0 || strKey.size() == kAdditional.size()) return std::string();
  // Field N counted from 1; the digits alone, and never more than the row holds.
  size_t nNumber = 0;
  for (size_t i = kAdditional.size(); i < strKey.size(); ++i) {
    const char c = strKey[i];
    if (c < '0' || c > '9') return std::string();
    nNumber = nNumber * 10 + static_cast<size_t>(c - '0');
    // Checking after each digit also keeps a long number from overflowing. With 5 fields,
    // "additional12" passes at 1 and stops at 12.
    if (nNumber > m_additional.size()) return std::string();
  }
  // Zero gets past the loop, so it is caught here before the index is lowered by one.
  return nNumber == 0 ? std::string() : m_additional[nNumber - 1];
}
