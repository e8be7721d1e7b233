// A client's copy of a view fed arbitrary view messages. The input is a flags byte (raw rows,
// label rows, filtering allowed) and a script of steps, each led by one byte:
// - 0 to 4: a message body (u16 length, bytes) as the definition, complete set, added,
//   modified or removed rows;
// - 5 to 8: observer A or B attaches or detaches;
// - 9: sort by a column (index byte, direction byte); 10: a filter (mode, contains, column
//   index, one text byte); 11: the filter cleared.
// After every step: the rows by key and the display agree (every displayed data row is held
// once, every held row is displayed while no filter is set), every decoded row has one cell per
// column, the XML is well formed with unique attribute names, and the JSON reads as JSON.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "foundation/XMLDocument.h"
#include "foundation/ZBBuffer.h"
#include "views/client/ZBView.h"
#include "views/client/ZBViewObserver.h"

namespace {

[[noreturn]] void Fail(const std::string& strWhy) {
  std::fprintf(stderr, "view_client: %s\n", strWhy.c_str());
  std::abort();
}

// Reads the display during its callbacks, as a table on screen would.
class CReader : public CZBViewObserver {
 public:
  void OnRowsChanged(int, CZBView* pView) override {
    for (int i = 0; i < pView->GetDisplayCount(); ++i) m_n += pView->GetCellText(pView->GetDisplayRow(i), 0).size();
  }
  size_t m_n = 0;
};

// A small JSON reader: true when the text is one JSON value and nothing more.
class CJson {
 public:
  explicit CJson(const std::string& s) : m_s(s) {}
  bool Whole() {
    Blank();
    if (!Value(0)) return false;
    Blank();
    return m_i == m_s.size();
  }

 private:
  void Blank() {
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\n' || m_s[m_i] == '\r' || m_s[m_i] == '\t')) ++m_i;
  }
  bool Take(char c) {
    Blank();
    if (m_i < m_s.size() && m_s[m_i] == c) return ++m_i, true;
    return false;
  }
  bool String() {
    if (!Take('"')) return false;
    while (m_i < m_s.size()) {
      const auto c = static_cast<unsigned char>(m_s[m_i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (m_i >= m_s.size()) return false;
      const char e = m_s[m_i++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++m_i)
          if (m_i >= m_s.size() || !std::isxdigit(static_cast<unsigned char>(m_s[m_i]))) return false;
      } else if (!std::strchr("\"\\/bfnrt", e)) {
        return false;
      }
    }
    return false;
  }
  bool Value(int nDepth) {
    if (nDepth > 8) return false;
    Blank();
    if (m_i < m_s.size() && m_s[m_i] == '"') return String();
    if (Take('[')) {
      if (Take(']')) return true;
      do {
        if (!Value(nDepth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (Take('{')) {
      if (Take('}')) return true;
      do {
        Blank();
        if (!String() || !Take(':') || !Value(nDepth + 1)) return false;
      } while (Take(','));
      return Take('}');
    }
    return false;
  }
  const std::string& m_s;
  size_t m_i = 0;
};

// Well formed beyond what the parser checks: no control character, and each element's
// attribute names unique and made of name characters.
void CheckXml(const std::string& strXml) {
  CXMLDocument document;
  if (!document.LoadString(strXml)) Fail("XML does not load: " + document.GetResultText());
  for (const char c : strXml)
    if (static_cast<unsigned char>(c) < 0x20) Fail("control character in the XML");
  size_t nAt = 0;
  while ((nAt = strXml.find('<', nAt)) != std::string::npos) {
    const size_t nEnd = strXml.find('>', nAt);
    std::string strTag = strXml.substr(nAt + 1, nEnd - nAt - 1);
    nAt = nEnd;
    std::set<std::string> names;
    size_t i = strTag.find(' ');
    while (i != std::string::npos && i + 1 < strTag.size() && strTag[i + 1] != '/') {
      const size_t nEq = strTag.find("=\"", i + 1);
      if (nEq == std::string::npos) Fail("attribute without a value");
      const std::string strName = strTag.substr(i + 1, nEq - i - 1);
      if (strName.empty() || !(std::isalpha(static_cast<unsigned char>(strName[0])) || strName[0] == '_'))
        Fail("attribute name " + strName);
      for (const char c : strName)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("_-.", c)) Fail("attribute name " + strName);
      if (!names.insert(strName).second) Fail("attribute repeated: " + strName);
      const size_t nClose = strTag.find('"', nEq + 2);
      if (nClose == std::string::npos) Fail("attribute value open");
      i = nClose + 1;
      if (i < strTag.size() && strTag[i] != ' ') Fail("no blank after an attribute");
    }
  }
}

void Check(CZBView& view, bool bFilterSet) {
  std::set<const CZBViewRow*> shown;
  int nData = 0;
  for (int i = 0; i < view.GetDisplayCount(); ++i) {
    const CZBViewRow* pRow = view.GetDisplayRow(i);
    if (!shown.insert(pRow).second) Fail("a row shown twice");
    if (pRow->m_bLabelRow) continue;
    ++nData;
    if (view.FindRow(pRow->m_nKey) != pRow) Fail("a shown row the view does not hold");
  }
  if (!bFilterSet && nData != view.GetRowCount()) Fail("held rows missing from the display");
  if (nData > view.GetRowCount()) Fail("more rows shown than held");
  for (const auto& entry : view.GetRowMap()) {
    if (entry.second->m_nKey != entry.first) Fail("a row under another key");
    if (!view.IsRaw() && entry.second->GetCellCount() != view.GetColumnCount()) Fail("cells do not match the columns");
  }
  if (view.GetChanged().GetCount() || view.GetRemoved().GetCount()) Fail("message lists left over");
  CheckXml(view.WriteXml());
  const std::string strJson = "{" + view.WriteJson() + "}";
  if (!CJson(strJson).Whole()) Fail("JSON does not read: " + strJson);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const uint8_t nFlags = pData[0];
  size_t i = 1;
  CZBView view("lgView_Results", 1, (nFlags & 4) != 0, (nFlags & 2) != 0, (nFlags & 1) != 0, CParameters());
  CReader a, b;
  bool bFilterSet = false;
  static const uint16_t kIds[] = {0x8021, 0x8024, 0x8025, 0x8026, 0x8027};
  while (i < nSize) {
    const uint8_t nOp = pData[i++] % 12;
    if (nOp <= 4) {
      if (i + 2 > nSize) break;
      size_t nLength = pData[i] | pData[i + 1] << 8;
      i += 2;
      if (nLength > nSize - i) nLength = nSize - i;
      CZBBuffer body(1024);
      if (nLength) body.WriteBytes(pData + i, static_cast<uint32_t>(nLength));
      body.Rewind();
      i += nLength;
      const bool bDefined = view.HasDefinition();
      if (!view.Apply(kIds[nOp], body) && view.GetLastError().empty()) Fail("refused without a reason");
      if (nOp == 0 && bDefined && !view.HasDefinition()) Fail("a refused definition took the old one");
    } else if (nOp == 5) {
      a.AttachView(&view);
    } else if (nOp == 6) {
      a.DetachView(&view);
    } else if (nOp == 7) {
      view.AddObserver(&b);
    } else if (nOp == 8) {
      view.RemoveObserver(&b);
    } else if (nOp == 9) {
      if (i + 2 > nSize) break;
      const CZBColumn* pColumn = view.GetColumn(pData[i]);
      view.SetSortColumn(pColumn ? pColumn->m_sKey : std::string("none"), pData[i + 1] & 1);
      i += 2;
    } else if (nOp == 10) {
      if (i + 4 > nSize) break;
      const CZBColumn* pColumn = view.GetColumn(pData[i + 2]);
      if (view.SetFilter({pColumn ? pColumn->m_sKey : std::string("none")}, {std::string(1, static_cast<char>(pData[i + 3]))},
                         pData[i] % 5, pData[i + 1] & 1))
        bFilterSet = true;
      i += 4;
    } else {
      view.ClearFilter();
      bFilterSet = false;
    }
    Check(view, bFilterSet);
  }
  return 0;
}
