#include "datamanager/DMCompetitor.h"

#include <algorithm>

#include "datamanager/DMFieldList.h"
#include "model/BinaryFields.h"

namespace {

// Lets the record go through the whole-record reader of the binary forms.
struct SRecordForm {
  CDMCompetitor& competitor;
  template <class IO>
  void TransferBinary(IO& io) {
    competitor.TransferRecord(io);
  }
};

}  // namespace

// Stored record, little-endian, strings as u32 length and bytes:
//   u32 id; string registration; string comment;
//   u32 n, n x u32 transponder words; u32 n, n driver names; u32 n, n additional values;
//   u8 flags; string number; u16 start position; string grid comment;
//   u8 status; string driver registration; string first name; string last name;
//   double points; u32 category;
//   i64 correction total time; i16 correction laps; i64 correction best lap time;
//   double correction points; i16 correction position; i64 minimum lap time;
//   i64 correction manual bonus/penalty;
//   u32 n, n x i64 bonus times; u32 n, n x double bonus points.

CDMCompetitor::CDMCompetitor(int32_t nId) {
  m_nId = nId;
  m_nFlags = kFlagHidden;
}

CDMCompetitor::~CDMCompetitor() = default;

CDMCompetitor& CDMCompetitor::operator=(const CDMCompetitor& other) {
  if (this == &other) return *this;
  CBaseCompetitor::operator=(other);
  // The base keeps numbers only; a stored competitor keeps its drivers' words.
  m_transponders = other.m_transponders;
  return *this;
}

void CDMCompetitor::FitFields(const CDMFieldList& fields) { fields.FitValues(m_additional); }

void CDMCompetitor::RemoveAdditional(int nIndex) {
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_additional.size()) return;
  m_additional.erase(m_additional.begin() + nIndex);
}

void CDMCompetitor::RemoveTransponder(uint32_t nNumber) {
  const uint32_t nSought = nNumber & kNumberMask;
  auto it = std::find_if(m_transponders.begin(), m_transponders.end(), [nSought](uint32_t nWord) {
    return nWord != kNoTransponder && (nWord & kNumberMask) == nSought;
  });
  if (it != m_transponders.end()) m_transponders.erase(it);
}

bool CDMCompetitor::CarriesNumber(uint32_t nNumber) const {
  const uint32_t nSought = nNumber & kNumberMask;
  for (uint32_t nWord : m_transponders)
    if (nWord != kNoTransponder && (nWord & kNumberMask) == nSought) return true;
  return false;
}

void CDMCompetitor::CopyFrom(const CBaseCompetitor& source, bool bTransponders) {
  if (this == &source) return;
  m_strRegistration = source.GetRegistration();
  m_strNumber = source.GetNumber();
  m_strDriverRegistration = source.GetDriverRegistration();
  m_strFirstName = source.GetFirstName();
  m_strLastName = source.GetLastName();
  m_strName = source.GetDriverName(kNoDriver);
  m_additional = source.GetAdditionalTexts();
  if (!bTransponders) return;
  m_transponders.clear();
  for (uint32_t nWord : source.GetTransponderWords())
    m_transponders.push_back(nWord == kNoTransponder ? nWord : (nWord & kNumberMask));
  m_drivers = source.GetDrivers();
}

void CDMCompetitor::WriteRecord(CZBBuffer& buffer) const {
  CBinaryWriter writer(buffer);
  // The writer takes its members by reference; it changes nothing.
  const_cast<CDMCompetitor*>(this)->TransferRecord(writer);
}

bool CDMCompetitor::ReadRecord(CZBBuffer& buffer, uint32_t /*nVersion*/, const CDMFieldList* pFields) {
  SRecordForm form{*this};
  if (!ReadBinaryWhole(form, buffer)) return false;
  m_transponders.erase(std::remove_if(m_transponders.begin(), m_transponders.end(),
                                      [](uint32_t nWord) { return (nWord & kNumberMask) == 0; }),
                       m_transponders.end());
  if (pFields) FitFields(*pFields);
  if (m_nCategory == -1) m_nCategory = kDefaultCategory;
  DeriveName();
  return true;
}
