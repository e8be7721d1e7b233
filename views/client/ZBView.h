#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/Parameters.h"
#include "foundation/ZBObject.h"
#include "views/ViewColumns.h"
#include "views/client/ZBViewRow.h"

class CZBViewObserver;

// A client's copy of one open view: the reading side of the view protocol. Whoever receives
// the view messages reads the handle at the start of each and hands the rest of the body to the
// CZBView it keeps for that handle (Apply, or the operation of the message).
//
// The model keeps every data row by key, decoded into one typed cell per column (or, in raw
// mode, as the cell bytes received), and a display order: the rows that pass the filter,
// sorted by one column, with two label rows (a separator and the group's label) in front of
// each group of rows that share a label id.
//
// Messages are outside input. Each is decoded whole (counts against the bytes left, texts
// capped, every row's cells exactly its byte count, nothing left over) before anything of it is
// applied; one that does not decode changes nothing, the operation returns false and
// GetLastError tells why. A definition with a column type outside 0 to 9 is refused.
//
// The complete row set and every later change are kept whether or not an observer is attached;
// an observer that attaches gets the definition and all rows at once. Added and modified rows
// before the first complete set are ignored (removed ones hold no known key yet). The last
// observer to leave empties the view for good. One thread uses a view, its rows and observers.
class CZBView : public CZBObject {
 public:
  // Caps on what a message may make the view hold.
  static constexpr uint32_t kMaxGroups = 256;
  static constexpr uint32_t kMaxColumns = 4096;
  static constexpr uint32_t kMaxTextBytes = 64 * 1024;  // a key, caption or label text

  CZBView(const std::string& strName, uint32_t nHandle, bool bFilterAllowed, bool bLabelRows, bool bRawRows,
          const CParameters& params);
  ~CZBView() override;
  CZBView(const CZBView&) = delete;
  CZBView& operator=(const CZBView&) = delete;

  // The body of MSG_VIEW_OPEN: name, handle, the opening parameters.
  void WriteOpenRequest(CZBBuffer& buffer);

  // Applies a view message's body after its handle by the message id (the definition, the
  // complete set and the three changes); false for another id or a body that does not decode.
  bool Apply(uint16_t nMessageId, CZBBuffer& body);

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  // The body of MSG_VIEW_ROWS: the labels, then the rows (the complete set).
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  // The definition body: groups, then columns. Load replaces the definition and empties the
  // rows.
  virtual bool SerializeDefinition(CZBBuffer& buffer, bool bLoad);
  // The label part of a rows message (load replaces the label texts).
  virtual bool SerializeLabels(CZBBuffer& buffer, bool bLoad);
  // The row part of a rows message: load takes it as the complete set; save writes every row by
  // ascending key.
  virtual bool SerializeRows(CZBBuffer& buffer, bool bLoad);
  bool ApplyRows(CZBBuffer& buffer);  // labels and rows of MSG_VIEW_ROWS
  bool ApplyAddedRows(CZBBuffer& buffer);
  bool ApplyModifiedRows(CZBBuffer& buffer);
  bool ApplyRemovedRows(CZBBuffer& buffer);
  const std::string& GetLastError() const { return m_sLastError; }

  virtual void AddObserver(CZBViewObserver* pObserver);
  virtual void RemoveObserver(CZBViewObserver* pObserver);
  int GetObserverCount() const { return m_Observers.GetCount(); }

  // Sorting by the column with that language key (none: unsorted). Ties fall to a secondary
  // column for texts, then to the row key, so the order is always the same for the same rows.
  void SetSortColumn(const std::string& strKey, bool bAscending);
  void SortRows();
  // Filtering (when the view allows it) on the texts of the columns with those keys; keys that
  // name no column are dropped. Modes: 0 every term equal, 1 one term matches, 2 one term does
  // not match, 3 no term equal; the contains flag makes modes 1 and 2 case-insensitive
  // substring tests. False (nothing changed) when filtering is not allowed or the mode is unknown.
  bool SetFilter(const std::vector<std::string>& keys, const std::vector<std::string>& texts, int nMode,
                 bool bContains);
  void ClearFilter();

  // Reading. The display walk shares one cursor.
  CZBViewRow* GetFirstRow() { return m_Display.GetFirst(); }
  CZBViewRow* GetNextRow() { return m_Display.GetNext(); }
  int GetDisplayIndex(const CZBViewRow* pRow) const;
  int GetDisplayCount() const { return m_Display.GetCount(); }
  CZBViewRow* GetDisplayRow(int nIndex) const { return m_Display.ElementAt(nIndex); }
  CZBColumn* GetFirstColumn() { return m_Columns.GetFirst(); }
  CZBColumn* GetNextColumn() { return m_Columns.GetNext(); }
  CZBColumn* GetColumn(int nIndex) const { return m_Columns.ElementAt(nIndex); }
  CZBColumnGroup* GetGroup(int nIndex) const { return m_Groups.ElementAt(nIndex); }
  int GetColumnCount() const { return m_Columns.GetCount(); }
  int GetGroupCount() const { return m_Groups.GetCount(); }
  CZBColumn* FindColumn(const std::string& strKey) const;
  // The column's index (its place in the definition, which is its id as the server numbers
  // them), or -1.
  int FindColumnIndex(const std::string& strKey) const;
  CZBViewCell* GetCellByKey(const CZBViewRow* pRow, const std::string& strKey) const;
  std::string GetLabel(uint32_t nLabel) const;
  CZBViewRow* FindRow(uint32_t nKey) const { return m_RowMap.Lookup(nKey); }
  int GetRowCount() const { return m_RowMap.GetCount(); }
  int GetLabelRowCount() const { return m_LabelRows.GetCount(); }
  const CObjectMap<unsigned long, CZBViewRow>& GetRowMap() const { return m_RowMap; }
  // The rows touched, and those taken out, by the message being applied (for observers).
  const CObjectVector<CZBViewRow>& GetChanged() const { return m_Changed; }
  const CObjectVector<CZBViewRow>& GetRemoved() const { return m_Removed; }
  const std::map<int, std::string>& GetLabels() const { return m_Labels; }
  const std::string& GetName() const { return m_sName; }
  uint32_t GetHandle() const { return m_nHandle; }
  const CParameters& GetParameters() const { return m_Parameters; }
  bool IsAwaitingRows() const { return m_bAwaitingRows; }
  bool HasDefinition() const { return m_pTemplate != nullptr; }
  bool IsRaw() const { return m_bRawRows; }
  const std::string& GetSortKey() const { return m_sSortKey; }
  bool IsAscending() const { return m_bAscending; }

  // The table as text, in display order (Table export).
  std::string WriteXml() const;
  std::string WriteJson() const;
  // The text of the row's cell i, decoding a raw row's bytes when needed ("" without a cell).
  std::string GetCellText(const CZBViewRow* pRow, int nColumn) const;

 private:
  struct SDecodedRow {
    uint32_t nKey;
    std::unique_ptr<CZBViewRow> pRow;
  };
  using CDecodedRows = std::vector<SDecodedRow>;

  void Clear();
  bool Fail(const std::string& strWhy);
  bool DecodeLabels(CZBBuffer& buffer, std::map<int, std::string>& labels);
  bool DecodeRows(CZBBuffer& buffer, CDecodedRows& rows);
  bool AtEnd(CZBBuffer& buffer, const char* pszWhat);
  // Applies a decoded complete set.
  void ApplyAll(std::map<int, std::string>* pLabels, CDecodedRows& rows);
  // The observers' calls; a snapshot, so that callbacks may attach and detach.
  void NotifyChanging(int nKind);
  void NotifyChanged(int nKind);
  void BeginNotify() { ++m_nNotifyDepth; }
  void EndNotify();
  // Tells the observers of the removed rows and deletes them.
  void FlushRemoved();
  void SendState(CZBViewObserver* pObserver);

  void RemoveLabelRows();
  void InsertLabelRows();
  // Sorts the display's data rows (label rows taken out first) and the changed rows.
  void SortDisplay();
  void ApplyFilter(const std::vector<CZBViewRow*>& rows);
  bool Passes(const CZBViewRow* pRow) const;
  void ResolveFilter();
  std::vector<CZBViewRow*> DataRowsByKey() const;
  void RemoveFromDisplay(const std::vector<CZBViewRow*>& rows);
  // The cells of a raw row, decoded through the scratch row; null when they do not decode.
  const CZBViewRow* Decoded(const CZBViewRow* pRow) const;

  CObjectVector<CZBViewObserver> m_Observers;  // not owned
  std::string m_sName;
  uint32_t m_nHandle;
  bool m_bAwaitingRows = true;
  bool m_bFilterAllowed;
  bool m_bRawRows;
  bool m_bLabelRows;
  CZBViewRow* m_pTemplate = nullptr;          // owned
  CObjectVector<CZBColumnGroup> m_Groups;     // owned
  CObjectVector<CZBColumn> m_Columns;         // owned
  CObjectMap<unsigned long, CZBViewRow> m_RowMap;  // owns the data rows
  std::map<int, std::string> m_Labels;
  CObjectVector<CZBViewRow> m_LabelRows;      // owned
  CObjectVector<CZBViewRow> m_Display;        // data rows that pass, sorted, with label rows
  CObjectVector<CZBViewRow> m_Changed;        // touched by the message being applied
  CObjectVector<CZBViewRow> m_Removed;        // taken out by it; deleted once told
  CParameters m_Parameters;
  std::string m_sSortKey;
  bool m_bAscending = true;
  bool m_bFilterActive = false;
  bool m_bFilterContains = false;
  int m_nFilterMode = 1;
  std::vector<std::string> m_FilterTexts;
  std::vector<std::string> m_FilterValues;
  std::vector<std::string> m_FilterKeys;
  std::vector<int> m_FilterColumns;
  int m_nSortColumn = -1;

  std::string m_sLastError;
  // A row with cells in the template's shape, reused to check and read raw rows.
  mutable std::unique_ptr<CZBViewRow> m_pScratch;
  int m_nNotifyDepth = 0;
  bool m_bClearPending = false;
  std::vector<CZBViewObserver*> m_PendingState;  // attached during a callback
};
