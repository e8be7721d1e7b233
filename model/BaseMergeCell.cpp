/*
 * Copies the values of a cell and passes them through its binary form. The two differ in one
 * member: the raw time is part of the binary record, but assignment leaves the target's own value.
 */
#include "model/BaseMergeCell.h"

#include "model/BinaryFields.h"

CBaseMergeCell::CBaseMergeCell() = default;

CBaseMergeCell::~CBaseMergeCell() = default;

CBaseMergeCell& CBaseMergeCell::operator=(const CBaseMergeCell& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nCompetitorId = other.m_nCompetitorId;
  m_nPosition = other.m_nPosition;
  m_nTime1 = other.m_nTime1;
  m_nCount1 = other.m_nCount1;
  m_nTime2 = other.m_nTime2;
  m_dValue1 = other.m_dValue1;
  m_nCount2 = other.m_nCount2;
  m_dValue2 = other.m_dValue2;
  m_nLaps = other.m_nLaps;
  m_nLapsTime = other.m_nLapsTime;
  m_dValue3 = other.m_dValue3;
  m_dPoints = other.m_dPoints;
  m_strStatusText = other.m_strStatusText;
  return *this;
}

// No id argument here, unlike in the entities that pass one, because TransferBinary already
// carries the id.
void CBaseMergeCell::Serialize(CZBBuffer& buffer, bool bLoad) { SerializeEntity(*this, buffer, bLoad); }
