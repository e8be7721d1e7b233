// The table a client holds, written as XML or JSON text in display order.
#include <set>

#include "foundation/GeneralText.h"
#include "views/client/ZBView.h"

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The attribute names of the columns: a key that is an XML name stays as it is; any other
// character becomes "_", and a name already given in the element gets "_2", "_3" ... so that
// every element is well formed (the debug-lap keys hold blanks and brackets, field keys are
// the users' own).
std::vector<std::string> AttributeNames(const CObjectVector<CZBColumn>& columns) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (const CZBColumn* pColumn : columns) {
    std::string strName = pColumn->m_sKey.empty() ? std::string("_") : pColumn->m_sKey;
    for (size_t i = 0; i < strName.size(); ++i)
      if (!(i == 0 ? IsNameStart(strName[i]) : IsNameChar(strName[i]))) strName[i] = '_';
    if (used.count(strName)) {
      int n = 2;
      while (used.count(strName + "_" + std::to_string(n))) ++n;
      strName += "_" + std::to_string(n);
    }
    used.insert(strName);
    names.push_back(strName);
  }
  return names;
}

// An attribute value: the five entities, UTF-8, and the control characters XML allows kept as
// references (a literal tab or line break would be read back as a blank); the ones it does not
// allow at all become U+FFFD.
std::string AttributeText(const std::string& strText) {
  const std::string strEscaped = XmlEscapeTable(strText.c_str());
  std::string out;
  out.reserve(strEscaped.size());
  for (const char c : strEscaped) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20)
      out += c;
    else if (b == '\t')
      out += "&#9;";
    else if (b == '\n')
      out += "&#10;";
    else if (b == '\r')
      out += "&#13;";
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

std::string CZBView::WriteXml() const {
  const std::vector<std::string> names = AttributeNames(m_Columns);
  std::string strXml = "<table><columns ";
  int i = 0;
  for (const CZBColumn* pColumn : m_Columns) {
    strXml += names[static_cast<size_t>(i++)] + "=\"" + AttributeText(pColumn->m_sCaption) + "\" ";
  }
  strXml += "/>";
  for (const CZBViewRow* pRow : m_Display) {
    strXml += "<row ";
    for (size_t c = 0; c < names.size(); ++c)
      strXml += names[c] + "=\"" + AttributeText(GetCellText(pRow, static_cast<int>(c))) + "\" ";
    strXml += "/>";
  }
  strXml += "</table>";
  return strXml;
}

std::string CZBView::WriteJson() const {
  std::string strJson = "\"columns\":[";
  bool bFirst = true;
  for (const CZBColumn* pColumn : m_Columns) {
    if (!bFirst) strJson += ',';
    bFirst = false;
    strJson += '"' + JsonEscape(pColumn->m_sKey.c_str()) + '"';
  }
  strJson += "],\n\"rows\":[";
  bool bFirstRow = true;
  for (const CZBViewRow* pRow : m_Display) {
    if (!bFirstRow) strJson += ',';
    bFirstRow = false;
    strJson += "\n[";
    for (int c = 0; c < m_Columns.GetCount(); ++c) {
      if (c) strJson += ',';
      strJson += '"' + JsonEscape(GetCellText(pRow, c).c_str()) + '"';
    }
    strJson += ']';
  }
  strJson += "\n]";
  // The readers want the bare names: the prefixes go, from cell texts as well.
  ReplaceAll(strJson, "lgHeader", "");
  ReplaceAll(strJson, "lgLabel", "");
  ReplaceAll(strJson, "lgcycleHeader", "");
  return strJson;
}
