#pragma once
// What the client view tests share: CServerSide, which makes the messages a server sends for
// one view through the server's own view classes (definition, rows of any kind, labels), and
// CObserverLog, an observer that notes every call it gets.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/Message.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewTestSupport.h"
#include "views/client/ZBView.h"
#include "views/client/ZBViewObserver.h"

namespace viewclienttest {

struct SColumn {
  uint8_t nType;
  std::string strKey;
  const char* pszCaption = nullptr;
};

using FillFn = std::function<void(CBaseViewRow&)>;

// A row given by its key, label and the text of each cell; a value cell takes the number the
// text starts with. Or a fill function of its own.
struct SRowSpec {
  SRowSpec(uint32_t nKey_, uint32_t nLabel_, std::vector<std::string> texts_, FillFn fill_ = nullptr)
      : nKey(nKey_), nLabel(nLabel_), texts(std::move(texts_)), fill(std::move(fill_)) {}
  uint32_t nKey;
  uint32_t nLabel;
  std::vector<std::string> texts;
  FillFn fill;
};

class CFnRow : public CBaseViewRow {
 public:
  CFnRow(uint32_t nKey, FillFn fill) : CBaseViewRow(nKey), m_fill(std::move(fill)) {}
  void Fill(CViewData*) override {
    Clear();
    m_fill(*this);
  }
  FillFn m_fill;
};

class CShapeView : public CBaseView {
 public:
  CShapeView(CBaseModule* pModule, std::vector<SColumn> columns) : CBaseView(pModule, nullptr), m_columns(std::move(columns)) {}
  void Generate() override {
    AddColumnGroup("lgLabel_Test_Columns");
    for (const SColumn& c : m_columns) AddColumn(c.nType, c.strKey, 40, 0, false, false, c.pszCaption);
  }
  std::vector<SColumn> m_columns;
};

// The server's side of one view with one subscription (handle 1).
class CServerSide {
 public:
  explicit CServerSide(std::vector<SColumn> columns, const std::string& strName = "lgView_Test")
      : m_view(&m_module, std::move(columns)) {
    m_view.Open(CParameters(), strName);
    m_pClient = m_view.AddClient(CModuleAddress(0x30, 1, 2), 1);
  }
  void SetLabel(int32_t nId, const std::string& strText) { m_view.SetLabel(nId, strText); }
  void ClearLabels() { m_view.ClearLabels(); }

  std::vector<uint8_t> Definition() {
    m_view.SendDefinition(*m_pClient);
    return TakeBody();
  }
  // One rows message of the kind (0 complete set, 1 added, 2 modified, 3 removed).
  std::vector<uint8_t> Rows(int nKind, const std::vector<SRowSpec>& rows) {
    std::vector<std::unique_ptr<CFnRow>> made;
    CObjectVector<CBaseViewRow> list;
    for (const SRowSpec& spec : rows) {
      made.push_back(std::make_unique<CFnRow>(spec.nKey, spec.fill ? spec.fill : CellsOf(spec)));
      made.back()->Fill(nullptr);
      list.Add(made.back().get());
    }
    auto parts = m_view.BuildRowsMessages(nKind, list, m_pClient);
    EXPECT_EQ(parts.size(), 1u);
    return BodyOf(*parts.front());
  }
  CShapeView& View() { return m_view; }

 private:
  FillFn CellsOf(const SRowSpec& spec) {
    std::vector<SColumn> columns = m_view.m_columns;
    return [columns, spec](CBaseViewRow& row) {
      row.m_nLabel = spec.nLabel;
      row.m_nPosition = static_cast<uint16_t>(spec.nKey);
      for (size_t i = 0; i < columns.size(); ++i) {
        const std::string strText = i < spec.texts.size() ? spec.texts[i] : std::string();
        const char* psz = strText.c_str();
        const long long n = std::strtoll(psz, nullptr, 10);
        switch (columns[i].nType) {
          case kCellDWord: row.AddDWordCell(static_cast<uint32_t>(n), 0, psz); break;
          case kCellInteger: row.AddIntegerCell(static_cast<int32_t>(n), 0, psz); break;
          case kCellDouble: row.AddDoubleCell(std::strtod(psz, nullptr), 0, psz); break;
          case kCellText: row.AddStringCell(strText); break;
          case kCellTime: row.AddTimeCell(n, 0, 3, psz, 0, 0); break;
          case kCellRunningTime: row.AddRunningTimeCell(n, 0x7FFFFFFFFFFFFFFFLL, 1, 0, 3, psz); break;
          case kCellDiff: row.AddDiffCell(n, 0, 3, psz, 0, 0, 0); break;
          case kCellDate: row.AddDateCell(static_cast<uint32_t>(n), 0, psz); break;
          case kCellDateTime: row.AddDateTimeCell(static_cast<uint32_t>(n), 0, psz); break;
          default: {
            // A transponder list of the one number, shown as the text.
            row.WriteUInt(1).WriteByte(0).WriteInt(static_cast<int32_t>(n));
            row.WriteString(strText);
            break;
          }
        }
      }
    };
  }
  std::vector<uint8_t> TakeBody() {
    auto sent = m_module.Take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::vector<uint8_t>() : BodyOf(*sent.back());
  }
  // The payload after the handle, as a client hands it to its view.
  static std::vector<uint8_t> BodyOf(const CMessage& m) {
    EXPECT_GE(m.GetLength(), 4u);
    return std::vector<uint8_t>(m.GetData() + 4, m.GetData() + m.GetLength());
  }

  viewtest::CViewTestModule m_module;
  CShapeView m_view;
  CClient* m_pClient;
};

inline std::unique_ptr<CZBBuffer> BufferOf(const std::vector<uint8_t>& bytes, size_t nLength = SIZE_MAX) {
  auto p = std::make_unique<CZBBuffer>(1024);
  const size_t n = std::min(nLength, bytes.size());
  if (n) p->WriteBytes(bytes.data(), static_cast<uint32_t>(n));
  p->Rewind();
  return p;
}

// Applies a body the way a client does; the result of the view's operation.
inline bool Feed(CZBView& view, uint16_t nId, const std::vector<uint8_t>& body, size_t nLength = SIZE_MAX) {
  auto p = BufferOf(body, nLength);
  return view.Apply(nId, *p);
}

// The display as texts: "sep" and "label <id>" for label rows, else the row key.
inline std::vector<std::string> DisplayOf(const CZBView& view) {
  std::vector<std::string> out;
  for (int i = 0; i < view.GetDisplayCount(); ++i) {
    const CZBViewRow* pRow = view.GetDisplayRow(i);
    if (!pRow->m_bLabelRow)
      out.push_back(std::to_string(pRow->m_nKey));
    else if (pRow->m_nLabel == 0xFFFFFFFF)
      out.push_back("sep");
    else
      out.push_back("label " + std::to_string(pRow->m_nLabel));
  }
  return out;
}

// The texts of one column in display order (data rows only).
inline std::vector<std::string> ColumnOf(const CZBView& view, int nColumn) {
  std::vector<std::string> out;
  for (int i = 0; i < view.GetDisplayCount(); ++i)
    if (!view.GetDisplayRow(i)->m_bLabelRow) out.push_back(view.GetCellText(view.GetDisplayRow(i), nColumn));
  return out;
}

// Notes "definition", "changing <kind>" and "changed <kind>: <keys of the changed rows>
// / <number of removed rows>"; optionally runs a hook on each changed call.
class CObserverLog : public CZBViewObserver {
 public:
  void OnDefinition(CZBView*) override { m_events.push_back("definition"); }
  void OnRowsChanging(int nKind, CZBView*) override { m_events.push_back("changing " + std::to_string(nKind)); }
  void OnRowsChanged(int nKind, CZBView* pView) override {
    std::string s = "changed " + std::to_string(nKind) + ":";
    for (const CZBViewRow* pRow : pView->GetChanged())
      s += " " + (pRow->m_bLabelRow ? std::string("L") : std::to_string(pRow->m_nKey));
    s += " / " + std::to_string(pView->GetRemoved().GetCount());
    m_events.push_back(s);
    if (m_onChanged) m_onChanged(nKind, pView);
  }
  void OnViewDeleted(CZBView*) override { m_events.push_back("deleted"); }
  std::vector<std::string> Take() { return std::move(m_events); }

  std::vector<std::string> m_events;
  std::function<void(int, CZBView*)> m_onChanged;
};

}  // namespace viewclienttest
