/*
 * Copies a user field definition and passes it through its binary form. Both cover the same
 * members and leave out the list kind and index, so a definition that is overwritten keeps its
 * place.
 */
#include "model/BaseField.h"

#include "model/BinaryFields.h"

CBaseField::CBaseField() = default;

// Starts from the member defaults, so the copy has list kind 0 and index -1 whatever the source
// holds.
CBaseField::CBaseField(const CBaseField& other) : CZBObject() { *this = other; }

CBaseField::~CBaseField() = default;

CBaseField& CBaseField::operator=(const CBaseField& other) {
  if (this == &other) return *this;
  m_strCaption = other.m_strCaption;
  m_strKey = other.m_strKey;
  m_nWidth = other.m_nWidth;
  m_nFirstSetting = other.m_nFirstSetting;
  m_nSecondSetting = other.m_nSecondSetting;
  m_nColumnOption = other.m_nColumnOption;
  m_nThirdSetting = other.m_nThirdSetting;
  m_choices = other.m_choices;
  return *this;
}

void CBaseField::Serialize(CZBBuffer& buffer, bool bLoad) {
  SerializeEntity(*this, buffer, bLoad);
}
