/*
 * Copies a timeline and moves it through its two outside forms. The named form gives each of seven
 * members its own mask bit and leaves the flags out; the binary form carries the flags and starts
 * with the id, which a reader must already have consumed.
 */
#include "model/BaseTimeline.h"

#include "foundation/NumberText.h"
#include "model/BinaryFields.h"
#include "model/NamedFields.h"

CBaseTimeline::CBaseTimeline() = default;

// Assignment suffices because the member initializers have run by then; the base is built fresh,
// so the type name is not taken over.
CBaseTimeline::CBaseTimeline(const CBaseTimeline& other) : CZBObject() { *this = other; }

CBaseTimeline::~CBaseTimeline() = default;

CBaseTimeline& CBaseTimeline::operator=(const CBaseTimeline& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nFlags = other.m_nFlags;
  m_strName = other.m_strName;
  m_strShortName = other.m_strShortName;
  m_nOrder = other.m_nOrder;
  m_dDistanceFromSF = other.m_dDistanceFromSF;
  m_dXPos = other.m_dXPos;
  m_dYPos = other.m_dYPos;
  return *this;
}

void CBaseTimeline::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  CNamedFields f(params, bLoad, nMask);
  f.Unsigned("id", 0x1, m_nId);
  f.Text("name", 0x2, m_strName);
  f.Text("shortname", 0x4, m_strShortName);
  f.Decimal("order", 0x8, m_nOrder);
  f.Double("distancefromsf", 0x10, m_dDistanceFromSF);
  f.Double("xpos", 0x20, m_dXPos);
  f.Double("ypos", 0x40, m_dYPos);
}

void CBaseTimeline::Serialize(CZBBuffer& buffer, bool bLoad) {
  SerializeEntity(*this, buffer, bLoad, m_nId);
}

std::string CBaseTimeline::GetDisplayName(bool bWithId) const {
  if (!bWithId) return m_strName;
  // Name "Loop 2" with id 7 gives "Loop 2     (7)".
  return m_strName + "     (" + FormatInt64(m_nId) + ")";
}
