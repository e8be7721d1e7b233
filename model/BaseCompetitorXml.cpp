// The competitor's XML form: attributes of one element, for the import and export of start
// lists.
#include <string>

#include "foundation/GeneralText.h"
#include "foundation/IdText.h"
#include "foundation/NumberFormat.h"
#include "foundation/XMLDocument.h"
#include "model/BaseCompetitor.h"
#include "model/LeadingNumber.h"

namespace {

constexpr int kXmlAdditionalFields = 8;

std::string AdditionalKey(int nNumber) { return "additional" + std::to_string(nNumber); }

// The pieces of a list the writer joined with ", ". The blank the writer puts after each
// comma is its own and goes; other blanks and empty pieces stay as they are.
std::vector<std::string> SplitList(std::string rest) {
  std::vector<std::string> pieces;
  bool bEnd = false;
  for (;;) {
    std::string piece = SplitToken(rest, ',', bEnd);
    if (bEnd) break;
    if (!pieces.empty() && !piece.empty() && piece[0] == ' ') piece.erase(0, 1);
    pieces.push_back(piece);
    if (rest.empty()) break;
  }
  return pieces;
}

}  // namespace

void CBaseCompetitor::SerializeXml(CXMLDocument& document, bool bLoad) {
  if (!bLoad) {
    document.SetAttribute("no", m_strNumber.c_str());
    document.SetAttribute("firstname", m_strFirstName.c_str());
    document.SetAttribute("lastname", m_strLastName.c_str());
    document.SetAttribute("categoryid", m_nCategory);
    document.SetAttribute("registration", m_strRegistration.c_str());
    document.SetAttribute("driverregistration", m_strDriverRegistration.c_str());
    char szPoints[16];
    document.SetAttribute("points", FormatShortDouble(szPoints, m_dPoints));
    document.SetAttribute("startpos", static_cast<int>(m_nStartPosition));
    document.SetAttribute("hidden", IsHidden() ? "yes" : "no");
    // Through GetAdditional: a competitor with fewer than eight fields is read, never overrun.
    for (int i = 0; i < kXmlAdditionalFields; ++i) {
      const std::string strValue = GetAdditional(i);
      if (!strValue.empty()) document.SetAttribute(AdditionalKey(i + 1).c_str(), strValue.c_str());
    }
    // The no-transponder words (0 and 0xFFFFFFFF) are no transponders to export.
    std::string strTransponders;
    for (uint32_t nWord : m_transponders) {
      if (nWord == kNoTransponder || (nWord & kNumberMask) == 0) continue;
      char sz[32];
      if (!strTransponders.empty()) strTransponders += ", ";
      strTransponders += FormatTransponder(sz, sizeof sz, nWord);
    }
    if (!strTransponders.empty()) document.SetAttribute("transponders", strTransponders.c_str());
    if (!m_drivers.empty()) {
      std::string strDrivers;
      for (size_t i = 0; i < m_drivers.size(); ++i) strDrivers += (i ? ", " : "") + m_drivers[i];
      document.SetAttribute("drivers", strDrivers.c_str());
    }
    return;
  }

  m_strNumber = document.GetAttribute("no");
  if (document.HasAttribute("firstname")) m_strFirstName = document.GetAttribute("firstname");
  if (document.HasAttribute("lastname")) m_strLastName = document.GetAttribute("lastname");
  if (document.HasAttribute("categoryid")) m_nCategory = ParseLeadingInt(document.GetAttribute("categoryid"));
  m_strRegistration = document.GetAttribute("registration");
  m_strDriverRegistration = document.GetAttribute("driverregistration");
  if (document.HasAttribute("points")) m_dPoints = ParseDouble(document.GetAttribute("points").c_str());
  if (document.HasAttribute("startpos"))
    m_nStartPosition = static_cast<uint16_t>(ParseLeadingInt(document.GetAttribute("startpos")));
  if (document.HasAttribute("hidden")) {
    if (document.GetAttribute("hidden") == "yes")
      m_nFlags |= kFlagHidden;
    else
      m_nFlags = static_cast<uint8_t>(m_nFlags & ~kFlagHidden);
  }
  m_additional.resize(kXmlAdditionalFields);
  for (int i = 0; i < kXmlAdditionalFields; ++i) {
    const std::string strKey = AdditionalKey(i + 1);
    if (document.HasAttribute(strKey.c_str())) m_additional[static_cast<size_t>(i)] = document.GetAttribute(strKey.c_str());
  }
  if (document.HasAttribute("transponders")) {
    m_transponders.clear();
    for (std::string piece : SplitList(document.GetAttribute("transponders"))) {
      // A letter code with a blank in front would not parse.
      TrimLeft(piece);
      TrimRight(piece);
      // A transponder number has 29 bits; what a text holds beyond them is no driver index.
      const uint32_t nNumber = ParseTransponder(piece.c_str()) & kNumberMask;
      if (nNumber != 0) m_transponders.push_back(nNumber);
    }
  }
  if (document.HasAttribute("drivers")) m_drivers = SplitList(document.GetAttribute("drivers"));
}
