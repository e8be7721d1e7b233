/*
 * Copies a championship's id and three texts by assignment, which the copy constructor reuses, and
 * leaves the binary form to SerializeEntity, with TransferBinary setting the order of the texts.
 */
#include "model/BaseChampionship.h"

#include "model/BinaryFields.h"

CBaseChampionship::CBaseChampionship() = default;

CBaseChampionship::CBaseChampionship(const CBaseChampionship& other) : CZBObject() { *this = other; }

CBaseChampionship::~CBaseChampionship() = default;

CBaseChampionship& CBaseChampionship::operator=(const CBaseChampionship& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_strFirstText = other.m_strFirstText;
  m_strThirdText = other.m_strThirdText;
  m_strName = other.m_strName;
  return *this;
}

void CBaseChampionship::Serialize(CZBBuffer& buffer, bool bLoad) { SerializeEntity(*this, buffer, bLoad, m_nId); }
