/*
 * Copies a range field by field and runs both directions of its binary form through
 * SerializeEntity, passing no id because a range has none.
 */
#include "model/BaseRange.h"

#include "model/BinaryFields.h"

CBaseRange::CBaseRange() = default;

CBaseRange::CBaseRange(const CBaseRange& other) : CZBObject() { *this = other; }

CBaseRange::~CBaseRange() = default;

CBaseRange& CBaseRange::operator=(const CBaseRange& other) {
  if (this == &other) return *this;
  m_nFrom = other.m_nFrom;
  m_nTo = other.m_nTo;
  m_nValue = other.m_nValue;
  return *this;
}

void CBaseRange::Serialize(CZBBuffer& buffer, bool bLoad) {
  SerializeEntity(*this, buffer, bLoad);
}
