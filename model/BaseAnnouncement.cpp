/*
 * Copies an announcement field by field and passes it through two forms: named parameters chosen
 * by a bit mask, and a binary record whose member order comes from TransferBinary.
 */
#include "model/BaseAnnouncement.h"

#include "model/BinaryFields.h"
#include "model/NamedFields.h"

CBaseAnnouncement::CBaseAnnouncement() = default;

// The members start at their defaults and the assignment fills them, so operator= is the one place
// that lists the copied fields.
CBaseAnnouncement::CBaseAnnouncement(const CBaseAnnouncement& other) : CZBObject() { *this = other; }

CBaseAnnouncement::~CBaseAnnouncement() = default;

CBaseAnnouncement& CBaseAnnouncement::operator=(const CBaseAnnouncement& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nTimestamp = other.m_nTimestamp;
  m_nKind = other.m_nKind;
  m_strText = other.m_strText;
  return *this;
}

void CBaseAnnouncement::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  CNamedFields f(params, bLoad, nMask);
  f.Unsigned("id", 0x1, m_nId);
  f.Int64("timestamp", 0x2, m_nTimestamp);
  f.Text("text", 0x4, m_strText);
}

void CBaseAnnouncement::Serialize(CZBBuffer& buffer, bool bLoad) {
  SerializeEntity(*this, buffer, bLoad, m_nId);
}
