/*
 * Copies a section and converts it to and from its named and binary forms. One field list serves
 * both directions of the named form, with bLoad choosing between reading and writing.
 */
#include "model/BaseSection.h"

#include "model/BinaryFields.h"
#include "model/NamedFields.h"

CBaseSection::CBaseSection() = default;

CBaseSection::CBaseSection(const CBaseSection& other) : CZBObject() { *this = other; }

CBaseSection::~CBaseSection() = default;

// Fields are listed by hand and the copy constructor relies on this list, so a new field must be
// added here to survive either kind of copy.
CBaseSection& CBaseSection::operator=(const CBaseSection& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nFlags = other.m_nFlags;
  m_strName = other.m_strName;
  m_strShortName = other.m_strShortName;
  m_dLength = other.m_dLength;
  m_nEntryTimelineId = other.m_nEntryTimelineId;
  m_nExitTimelineId = other.m_nExitTimelineId;
  m_nStopTimeout = other.m_nStopTimeout;
  m_nOrder = other.m_nOrder;
  return *this;
}

void CBaseSection::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  // Each field has its own mask bit; 0x0A, for example, stands for name (0x2) and length (0x8).
  CNamedFields f(params, bLoad, nMask);
  f.Decimal("id", 0x1, m_nId);
  f.Text("name", 0x2, m_strName);
  f.Text("shortname", 0x4, m_strShortName);
  f.Double("length", 0x8, m_dLength);
  f.Decimal("order", 0x10, m_nOrder);
  f.Unsigned("entrytimelineid", 0x20, m_nEntryTimelineId);
  f.Unsigned("exittimelineid", 0x40, m_nExitTimelineId);
  f.Int64("stoptimeout", 0x80, m_nStopTimeout);
}

void CBaseSection::Serialize(CZBBuffer& buffer, bool bLoad) {
  SerializeEntity(*this, buffer, bLoad, m_nId);
}
