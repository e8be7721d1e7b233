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
// Seeds: a few made by hand, and the first messages of every view of the built server, which
// the test console's end-to-end test writes into a folder named by VELION_VIEW_CLIENT_SEEDS
// (identical ones kept once).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "console/ExportCheck.h"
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
  const std::string strXmlFault = exportcheck::XmlFault(view.WriteXml());
  if (!strXmlFault.empty()) Fail(strXmlFault);
  const std::string strJsonFault = exportcheck::JsonFault(view.WriteJson());
  if (!strJsonFault.empty()) Fail(strJsonFault);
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
