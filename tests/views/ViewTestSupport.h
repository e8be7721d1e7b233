#pragma once
// What the view tests share:
// - a decoder of the view protocol as a console reads it: a definition, then rows messages whose
//   cells it reads by column type only; a cell that does not fit its column, a row with too
//   many or too few cells, or bytes left over fail the message. CViewReader applies messages
//   to one console's copy of a view (definition, complete set, added, modified, removed).
// - CViewTestModule: a module that keeps what it sends and logs, for the framework without a
//   kernel.
// - CTestData: the data the views read, and CTestView with CTestRow: a view with a column of
//   every cell type whose rows show CTestItem records.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "model/BaseTxTranslation.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewData.h"

namespace viewtest {

// --- the decoder -----------------------------------------------------------------------------

struct SCell {
  uint8_t nType = 0;
  int64_t nValue = 0;  // every integer value, widened
  double dValue = 0;
  int64_t nReference = 0;
  uint8_t nDirection = 0, bFixedText = 0, nDecimals = 0;
  uint8_t nAttribute = 0;
  std::string strText;
  std::vector<int32_t> transponders;
};

struct SRow {
  uint32_t nKey = 0;
  uint32_t nLabel = 0;
  uint16_t nPosition = 0;
  std::vector<SCell> cells;
};

struct SDefinition {
  uint32_t nHandle = 0;
  std::vector<std::pair<uint8_t, std::string>> groups;  // id, key
  std::vector<CZBColumn> columns;
};

struct SRowsMessage {
  uint16_t nId = 0;
  uint32_t nHandle = 0;
  std::vector<std::tuple<int32_t, std::string, std::string>> labels;
  std::vector<SRow> rows;
};

inline std::unique_ptr<CZBBuffer> BufferOf(const uint8_t* p, size_t n) {
  auto pBuffer = std::make_unique<CZBBuffer>(1024);
  if (n) pBuffer->WriteBytes(p, static_cast<uint32_t>(n));
  pBuffer->Rewind();
  return pBuffer;
}

// A counted text whose count fits the bytes left.
inline bool ReadText(CZBBuffer& b, std::string& s) {
  const uint32_t nAt = b.GetPosition();
  const uint32_t n = b.GetUInt();
  if (b.IsFailed() || n > b.GetRemaining()) return false;
  b.Seek(nAt);
  b.ReadString(s);
  return !b.IsFailed();
}

inline bool DecodeDefinition(const uint8_t* p, size_t n, SDefinition& def, std::string& why) {
  auto pb = BufferOf(p, n);
  CZBBuffer& b = *pb;
  def = SDefinition();
  def.nHandle = b.GetUInt();
  const uint32_t nGroups = b.GetUInt();
  if (b.IsFailed() || nGroups > b.GetRemaining()) return why = "group count", false;
  for (uint32_t i = 0; i < nGroups; ++i) {
    const uint8_t nId = b.GetByte();
    std::string key;
    if (!ReadText(b, key)) return why = "group", false;
    def.groups.emplace_back(nId, key);
  }
  const uint32_t nColumns = b.GetUInt();
  if (b.IsFailed() || nColumns > b.GetRemaining()) return why = "column count", false;
  for (uint32_t i = 0; i < nColumns; ++i) {
    CZBColumn c;
    c.m_nId = b.GetUInt();
    c.m_nGroup = b.GetByte();
    c.m_nType = b.GetByte();
    if (!ReadText(b, c.m_sCaption) || !ReadText(b, c.m_sKey)) return why = "column texts", false;
    c.m_nWidth = b.GetInt();
    c.m_nOption = b.GetByte();
    c.m_nFlags = b.GetByte();
    if (b.IsFailed()) return why = "column", false;
    if (c.m_nType > kCellTransponders) return why = "column type " + std::to_string(c.m_nType), false;
    def.columns.push_back(c);
  }
  if (b.IsFailed() || b.GetRemaining() != 0) return why = "definition length", false;
  return true;
}

// The cells of one row by the definition's column types; every byte must be used.
inline bool DecodeCells(CZBBuffer& b, const SDefinition& def, std::vector<SCell>& cells, std::string& why) {
  cells.clear();
  for (const CZBColumn& column : def.columns) {
    SCell c;
    c.nType = column.m_nType;
    bool bText = true;
    switch (column.m_nType) {
      case kCellDWord: c.nValue = b.GetUInt(); break;
      case kCellInteger: c.nValue = b.GetInt(); break;
      case kCellDouble: c.dValue = b.GetDouble(); break;
      case kCellText: bText = ReadText(b, c.strText); break;
      case kCellTime:
      case kCellDiff: c.nValue = b.GetInt64(); break;
      case kCellRunningTime:
        c.nValue = b.GetInt64();
        c.nReference = b.GetInt64();
        c.nDirection = b.GetByte();
        c.bFixedText = b.GetByte();
        c.nDecimals = b.GetByte();
        break;
      case kCellDate:
      case kCellDateTime: c.nValue = b.GetUInt(); break;
      case kCellTransponders: {
        const uint32_t nCount = b.GetUInt();
        c.nAttribute = b.GetByte();
        if (b.IsFailed() || nCount > b.GetRemaining() / 4) return why = "transponder count", false;
        for (uint32_t i = 0; i < nCount; ++i) c.transponders.push_back(b.GetInt());
        break;
      }
      default: return why = "column type", false;
    }
    if (!bText) return why = "text of cell " + std::to_string(cells.size()), false;
    if (column.m_nType != kCellTransponders) c.nAttribute = b.GetByte();
    if (column.m_nType != kCellText && !ReadText(b, c.strText)) return why = "text of cell " + std::to_string(cells.size()), false;
    if (b.IsFailed()) return why = "cell " + std::to_string(cells.size()) + " cut short", false;
    cells.push_back(c);
  }
  if (b.GetRemaining() != 0) return why = "bytes after the last cell", false;
  return true;
}

inline bool DecodeRows(const uint8_t* p, size_t n, uint16_t nId, const SDefinition& def, SRowsMessage& out,
                       std::string& why) {
  auto pb = BufferOf(p, n);
  CZBBuffer& b = *pb;
  out = SRowsMessage();
  out.nId = nId;
  out.nHandle = b.GetUInt();
  const uint32_t nLabels = b.GetUInt();
  if (b.IsFailed() || nLabels > b.GetRemaining()) return why = "label count", false;
  for (uint32_t i = 0; i < nLabels; ++i) {
    const int32_t nLabel = b.GetInt();
    std::string a, c;
    if (!ReadText(b, a) || !ReadText(b, c)) return why = "label", false;
    out.labels.emplace_back(nLabel, a, c);
  }
  const uint32_t nRows = b.GetUInt();
  if (b.IsFailed() || nRows > b.GetRemaining()) return why = "row count", false;
  for (uint32_t i = 0; i < nRows; ++i) {
    SRow row;
    row.nKey = b.GetUInt();
    row.nLabel = b.GetUInt();
    row.nPosition = b.GetUShort();
    const uint32_t nBytes = b.GetUInt();
    if (b.IsFailed() || nBytes > b.GetRemaining()) return why = "row length", false;
    auto pCells = BufferOf(b.GetData() + b.GetPosition(), nBytes);
    b.Seek(b.GetPosition() + nBytes);
    if (!DecodeCells(*pCells, def, row.cells, why)) return why = "row " + std::to_string(row.nKey) + ": " + why, false;
    out.rows.push_back(std::move(row));
  }
  if (b.IsFailed() || b.GetRemaining() != 0) return why = "rows message length", false;
  return true;
}

inline bool IsRowsId(uint16_t nId) { return nId >= MSG_VIEW_ROWS && nId <= MSG_VIEW_ROWS_REMOVED; }

// One console's copy of one view (one handle), built from the messages it receives.
class CViewReader {
 public:
  // Applies a view message; a message that does not decode fails the test.
  void Apply(uint16_t nId, const uint8_t* p, size_t n) {
    std::string why;
    if (nId == MSG_VIEW_OPEN) {
      ASSERT_TRUE(DecodeDefinition(p, n, m_def, why)) << why;
      m_bDefined = true;
      return;
    }
    ASSERT_TRUE(IsRowsId(nId)) << nId;
    ASSERT_TRUE(m_bDefined) << "rows before the definition";
    SRowsMessage m;
    ASSERT_TRUE(DecodeRows(p, n, nId, m_def, m, why)) << why;
    EXPECT_EQ(m.nHandle, m_def.nHandle);
    m_labels.clear();
    for (const auto& [nLabel, a, c] : m.labels) {
      EXPECT_EQ(a, c);
      m_labels[nLabel] = a;
    }
    if (nId == MSG_VIEW_ROWS) m_rows.clear();
    for (SRow& row : m.rows) {
      if (nId == MSG_VIEW_ROWS_REMOVED)
        m_rows.erase(row.nKey);
      else
        m_rows[row.nKey] = row;
    }
    m_messages.push_back(m);
  }
  void Apply(const CMessage& m) { Apply(m.m_nId, m.GetData(), m.GetLength()); }

  bool IsDefined() const { return m_bDefined; }
  const SDefinition& Definition() const { return m_def; }
  const std::map<uint32_t, SRow>& Rows() const { return m_rows; }
  const std::map<int32_t, std::string>& Labels() const { return m_labels; }
  const std::vector<SRowsMessage>& Messages() const { return m_messages; }

 private:
  bool m_bDefined = false;
  SDefinition m_def;
  std::map<uint32_t, SRow> m_rows;
  std::map<int32_t, std::string> m_labels;
  std::vector<SRowsMessage> m_messages;
};

// --- a module without a kernel ---------------------------------------------------------------

class CViewTestModule : public CBaseModule {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage) m_sent.emplace_back(pMessage);
  }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t, uint32_t) override {
    m_logs.push_back(strLabel + ": " + strText);
  }
  // Takes what was sent so far.
  std::vector<std::unique_ptr<CMessage>> Take() { return std::move(m_sent); }

  std::vector<std::unique_ptr<CMessage>> m_sent;
  std::vector<std::string> m_logs;
};

// --- data and a stand-in view ----------------------------------------------------------------

class CTestData : public CViewData {
 public:
  CBaseRun* FindRun(uint32_t nId) override { return Find(m_runs, nId); }
  CBaseEvent* FindEvent(uint32_t nId) override { return Find(m_events, nId); }
  CBaseMerge* FindMerge(uint32_t nId) override { return Find(m_merges, nId); }
  int GetFieldCount(uint32_t nKind) override {
    auto it = m_fields.find(nKind);
    return it == m_fields.end() ? 0 : static_cast<int>(it->second.size());
  }
  CBaseField* GetFieldDef(uint32_t nKind, int nIndex) override {
    auto it = m_fields.find(nKind);
    if (it == m_fields.end() || nIndex < 0 || static_cast<size_t>(nIndex) >= it->second.size()) return nullptr;
    return it->second[static_cast<size_t>(nIndex)].get();
  }
  CBaseTxTranslation* FindTxTranslation(uint32_t nTransponder) override { return Find(m_translations, nTransponder); }

  CBaseField& AddField(uint32_t nKind, const std::string& strKey, const std::string& strCaption) {
    auto p = std::make_unique<CBaseField>();
    p->SetKey(strKey);
    p->SetCaption(strCaption);
    m_fields[nKind].push_back(std::move(p));
    return *m_fields[nKind].back();
  }
  template <class T>
  T& Add(std::map<uint32_t, std::unique_ptr<T>>& map, uint32_t nId, const std::string& strName) {
    auto p = std::make_unique<T>();
    p->SetId(static_cast<int32_t>(nId));
    if constexpr (std::is_same_v<T, CBaseTxTranslation>)
      p->SetShortNr(strName);
    else
      p->SetName(strName);
    return *(map[nId] = std::move(p));
  }

  std::map<uint32_t, std::unique_ptr<CBaseRun>> m_runs;
  std::map<uint32_t, std::unique_ptr<CBaseEvent>> m_events;
  std::map<uint32_t, std::unique_ptr<CBaseMerge>> m_merges;
  std::map<uint32_t, std::unique_ptr<CBaseTxTranslation>> m_translations;
  std::map<uint32_t, std::vector<std::unique_ptr<CBaseField>>> m_fields;

 private:
  template <class T>
  static T* Find(std::map<uint32_t, std::unique_ptr<T>>& map, uint32_t nId) {
    auto it = map.find(nId);
    return it == map.end() ? nullptr : it->second.get();
  }
};

// What a test row shows.
struct SItem {
  uint32_t nNumber = 0;
  std::string strName;
  int64_t nTime = 0;
  uint32_t nLabel = 0;
};

// A row with one cell of every type, in the column order of CTestView.
class CTestRow : public CBaseViewRow {
 public:
  CTestRow(uint32_t nKey, const SItem& item) : CBaseViewRow(nKey), m_item(item) {}
  void Fill(CViewData* pData) override {
    Clear();
    m_nLabel = m_item.nLabel;
    m_nPosition = static_cast<uint16_t>(m_nKey);
    AddDWordCell(m_item.nNumber);
    AddIntegerCell(-static_cast<int32_t>(m_item.nNumber));
    AddDoubleCell(m_item.nNumber / 2.0);
    AddStringCell(m_item.strName);
    AddPlainTimeCell(m_item.nTime, 0, 0);
    AddRunningTimeCell(m_item.nTime, 1000, 1, 0, 255);
    AddPlainDiffCell(m_item.nTime, 0, 0);
    AddDateCell(1700000000);
    AddDateTimeCell(1700000000);
    CBaseCompetitor competitor;
    competitor.SetTransponder(0, m_item.nNumber + 1000);
    AddTransponderCell(pData, &competitor);
  }
  SItem m_item;
};

// A view with two groups and a column of every type (one before any group), whose rows are
// the items it is given; ChangeItem and RemoveItem broadcast the change as a live view does.
class CTestView : public CBaseView {
 public:
  CTestView(CBaseModule* pModule, CViewData* pData, std::vector<SItem> items = {})
      : CBaseView(pModule, pData), m_items(std::move(items)) {}
  void Generate() override {
    AddColumn(kCellDWord, "lgHeader_Pos", 40, 1, true, false);
    AddColumnGroup("lgLabel_Competitor_Columns");
    AddColumn(kCellInteger, "lgHeader_Int", 40, 1, false, false);
    AddColumn(kCellDouble, "lgHeader_Double", 40, 1, false, false);
    AddColumn(kCellText, "lgHeader_Name", 120, 0, true, false, "Name");
    AddColumnGroup("lgLabel_Time_Columns");
    AddColumn(kCellTime, "lgHeader_Time", 60, 1, true, false);
    AddColumn(kCellRunningTime, "lgHeader_Running", 60, 1, false, false);
    AddColumn(kCellDiff, "lgHeader_Diff", 60, 1, false, false);
    AddColumn(kCellDate, "lgHeader_Date", 60, 0, false, false);
    AddColumn(kCellDateTime, "lgHeader_DateTime", 60, 0, false, false);
    AddColumn(kCellTransponders, "lgHeader_Tx", 60, 0, false, true);
    SetLabel(1, "Elite");
    for (size_t i = 0; i < m_items.size(); ++i) AddRow(MakeRow(static_cast<uint32_t>(i + 1), m_items[i]));
  }
  CTestRow* MakeRow(uint32_t nKey, const SItem& item) {
    auto* pRow = new CTestRow(nKey, item);
    pRow->Fill(m_pData);
    return pRow;
  }
  // The usual change flow for one object.
  void ChangeItem(uint32_t nKey, const SItem& item) {
    CBaseViewRow* pRow = FindRow(nKey);
    const int nKind = pRow ? 2 : 1;
    if (!pRow) {
      pRow = MakeRow(nKey, item);
      AddRow(pRow);
    } else {
      static_cast<CTestRow*>(pRow)->m_item = item;
      pRow->Fill(m_pData);
    }
    BroadcastRow(nKind, pRow);
  }
  void RemoveItem(uint32_t nKey) {
    CBaseViewRow* pRow = FindRow(nKey);
    if (!pRow) return;
    DetachRow(pRow);
    BroadcastRow(3, pRow);
    delete pRow;
  }

  std::vector<SItem> m_items;
};

}  // namespace viewtest
