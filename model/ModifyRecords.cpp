/*
 * Copies a passing into its record, together with the three members that the passing's own
 * assignment leaves out.
 */
#include "model/ModifyRecords.h"

CModifyPassing& CModifyPassing::operator=(const CBasePassing& other) {
  if (this == &other) return *this;
  CBasePassing::operator=(other);
  m_nTimeCorrection = other.GetTimeCorrection();
  m_nPrimeCategoryId = other.GetPrimeCategoryId();
  m_nPrimeId = other.GetPrimeId();
  return *this;
}
