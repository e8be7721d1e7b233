/*
 * Builds, copies and transfers a meeting through named parameters, a binary record and XML
 * attributes. These forms work on the same members but cover different subsets: flags and
 * additional texts travel only in the binary record, while XML holds just the name and
 * description. One additional text doubles as a number with a default.
 */
#include "model/BaseEvent.h"

#include <climits>
#include <cstdlib>

#include "foundation/XMLDocument.h"
#include "model/AdditionalTexts.h"
#include "model/BinaryFields.h"
#include "model/NamedFields.h"
#include "platform/Clock.h"

CBaseEvent::CBaseEvent() {
  m_strTypeName = "event";
  // The division comes before the narrowing because microseconds since 1970 do not fit 32 bits,
  // while whole seconds do until 2106.
  const uint32_t nNow = static_cast<uint32_t>(platform::WallMicros() / 1000000);
  m_nStartDate = nNow;
  m_nEndDate = nNow;
}

CBaseEvent::~CBaseEvent() = default;

CBaseEvent& CBaseEvent::operator=(const CBaseEvent& other) {
  if (this == &other) return *this;
  // The id is copied too, so the target takes over the identity of the source. The base-class
  // parts are not assigned, and the container pointers stay because derived classes free them;
  // sharing them would give one container two owners.
  m_nId = other.m_nId;
  m_nFlags = other.m_nFlags;
  m_nTrackId = other.m_nTrackId;
  m_nParentId = other.m_nParentId;
  m_strName = other.m_strName;
  m_strShortName = other.m_strShortName;
  m_strDescription = other.m_strDescription;
  m_nStartDate = other.m_nStartDate;
  m_nEndDate = other.m_nEndDate;
  m_additional = other.m_additional;
  return *this;
}

void CBaseEvent::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  // Each field has its own mask bit; 0x12, for example, stands for the name and the start date.
  CNamedFields f(params, bLoad, nMask);
  f.Unsigned("id", 0x1, m_nId);
  f.Text("name", 0x2, m_strName);
  f.Text("description", 0x4, m_strDescription);
  f.Text("shortname", 0x8, m_strShortName);
  f.Unsigned("startdate", 0x10, m_nStartDate);
  f.Unsigned("enddate", 0x20, m_nEndDate);
  f.Unsigned("trackid", 0x40, m_nTrackId);
  f.Unsigned("parentid", 0x80, m_nParentId);
}

void CBaseEvent::Serialize(CZBBuffer& buffer, bool bLoad) {
  // The id goes in as a separate argument because TransferBinary does not list it.
  SerializeEntity(*this, buffer, bLoad, m_nId);
}

void CBaseEvent::SerializeXml(CXMLDocument& document, bool bLoad) {
  if (bLoad) {
    m_strName = document.GetAttribute("name");
    if (document.HasAttribute("description")) m_strDescription = document.GetAttribute("description");
    return;
  }
  document.SetAttribute("name", m_strName.c_str());
  if (!m_strDescription.empty()) document.SetAttribute("description", m_strDescription.c_str());
}

std::string CBaseEvent::GetAdditional(int nIndex) const { return GetAdditionalText(m_additional, nIndex); }

bool CBaseEvent::SetAdditional(int nIndex, const std::string& strText) {
  return SetAdditionalText(m_additional, nIndex, strText);
}

int CBaseEvent::GetExtraValue() const {
  const std::string strText = GetAdditional(3);
  if (strText.empty()) return 6;
  // Like atoi, a text without a leading number gives 0; out-of-range values are clamped.
  const long n = std::strtol(strText.c_str(), nullptr, 10);
  // These checks matter where long has 64 bits: "3000000000" then arrives whole and becomes
  // INT_MAX. Where long is as narrow as int, strtol has already clamped the value.
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}
