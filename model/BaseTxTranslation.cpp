/*
 * Copies a transponder translation and passes its binary form to the shared entity routine.
 */
#include "model/BaseTxTranslation.h"

#include "model/BinaryFields.h"

CBaseTxTranslation::CBaseTxTranslation() = default;

CBaseTxTranslation::CBaseTxTranslation(const CBaseTxTranslation& other) : CZBObject() { *this = other; }

CBaseTxTranslation::~CBaseTxTranslation() = default;

CBaseTxTranslation& CBaseTxTranslation::operator=(const CBaseTxTranslation& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_strShortNr = other.m_strShortNr;
  return *this;
}

// An empty short number gives the minimum of 8 bytes: 4 for the id, 4 for the text.
void CBaseTxTranslation::Serialize(CZBBuffer& buffer, bool bLoad) { SerializeEntity(*this, buffer, bLoad, m_nId); }
