/*
 * Keeps a client's copy of a server table current and tells observers about the changes. Apply
 * picks an operation by message id; the operation decodes the body into local containers first and
 * only then changes the row map, the display list and the labels. The row map owns the data rows,
 * while the display list points at them without owning them. A definition has to come before rows,
 * because its column types decide how cells are decoded. Callbacks run between BeginNotify and
 * EndNotify, and the outermost EndNotify does the work they put off: emptying an abandoned view
 * and sending state to observers that attached meanwhile.
 */
#include "views/client/ZBView.h"

#include <set>
#include <utility>

#include "foundation/Languages.h"
#include "foundation/ZBBuffer.h"
#include "kernel/MessageIds.h"
#include "views/client/ZBViewObserver.h"

namespace {
// The smallest wire forms, for checking counts against the bytes left.
constexpr uint32_t kGroupBytes = 1 + 4;
// Id, group, type, two text counts, width, option and flags make 20 bytes when both texts are
// empty.
constexpr uint32_t kColumnBytes = 4 + 1 + 1 + 4 + 4 + 4 + 1 + 1;
// An id and the counts of two texts, both possibly empty.
constexpr uint32_t kLabelBytes = 4 + 4 + 4;
// With 100 bytes left at most 7 rows of 14 bytes fit, so a count of 8 is refused before anything
// is reserved. The checks divide the bytes left rather than multiply the count, which could wrap
// in 32 bits.
constexpr uint32_t kRowBytes = 4 + 4 + 2 + 4;

// A counted text of at most nCap bytes that the buffer holds whole.
bool ReadCapped(CZBBuffer& buffer, std::string& strText, uint32_t nCap) {
  // The count is compared with the cap and the bytes left before the text is copied, so a huge
  // count costs no memory. Zero is valid and gives an empty text.
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed() || nCount > nCap || nCount > buffer.GetRemaining()) return false;
  strText.assign(reinterpret_cast<const char*>(buffer.GetData() + buffer.GetPosition()), nCount);
  buffer.Seek(buffer.GetPosition() + nCount);
  return true;
}

std::string Translated(const std::string& strKey) {
  return CLanguages::GetInstance().TranslateUnformatted(strKey.c_str());
}
}  // namespace

CZBView::CZBView(const std::string& strName, uint32_t nHandle, bool bFilterAllowed, bool bLabelRows, bool bRawRows,
                 const CParameters& params)
    : m_sName(strName), m_nHandle(nHandle), m_bFilterAllowed(bFilterAllowed), m_bRawRows(bRawRows),
      m_bLabelRows(bLabelRows) {
  m_Parameters = params;
}

// The rows and columns are gone before OnViewDeleted runs, so an observer can still ask for the
// name or handle but must not use row pointers it kept. The observer list is emptied first too; a
// RemoveObserver call from the callback then finds nothing to remove and returns early.
CZBView::~CZBView() {
  m_Parameters.Clear();
  Clear();
  const std::vector<CZBViewObserver*> observers(m_Observers.begin(), m_Observers.end());
  m_Observers.RemoveAll();
  for (CZBViewObserver* pObserver : observers) {
    pObserver->m_Views.Remove(this);
    pObserver->OnViewDeleted(this);
  }
}

void CZBView::WriteOpenRequest(CZBBuffer& buffer) {
  buffer.WriteString(m_sName).WriteInt(static_cast<int32_t>(m_nHandle));
  m_Parameters.Serialize(buffer, false);
}

// Returns false so that a caller can record the reason and leave in one statement. Success does
// not reset the text, so it says something about a message only after that message returned false.
bool CZBView::Fail(const std::string& strWhy) {
  m_sLastError = strWhy;
  return false;
}

bool CZBView::AtEnd(CZBBuffer& buffer, const char* pszWhat) {
  // The failed flag is tested first, so that a short body is reported as cut short and not judged
  // by the bytes that remain.
  if (buffer.IsFailed()) return Fail(std::string(pszWhat) + " cut short");
  if (buffer.GetRemaining() != 0) return Fail(std::string(pszWhat) + " followed by bytes it does not hold");
  return true;
}

// Drops the definition together with all rows. The name, parameters, sort key and filter settings
// stay, which lets a new definition pick up the same sorting. Without the template DecodeRows
// refuses rows until another definition arrives.
void CZBView::Clear() {
  m_Groups.DeleteAll();
  m_Columns.DeleteAll();
  m_RowMap.DeleteAll();
  m_LabelRows.DeleteAll();
  delete m_pTemplate;
  m_pTemplate = nullptr;
  m_pScratch.reset();
  m_Labels.clear();
  m_Display.RemoveAll();
  m_Changed.RemoveAll();
  // Between messages nothing waits here; rows left by an interrupted message have no owner.
  m_Removed.DeleteAll();
}

bool CZBView::Apply(uint16_t nMessageId, CZBBuffer& body) {
  switch (nMessageId) {
    case MSG_VIEW_OPEN: return SerializeDefinition(body, true);
    case MSG_VIEW_ROWS: return ApplyRows(body);
    case MSG_VIEW_ROWS_ADDED: return ApplyAddedRows(body);
    case MSG_VIEW_ROWS_MODIFIED: return ApplyModifiedRows(body);
    case MSG_VIEW_ROWS_REMOVED: return ApplyRemovedRows(body);
    default: return Fail("not a view message: " + std::to_string(nMessageId));
  }
}

// --- definition ------------------------------------------------------------------------------

bool CZBView::SerializeDefinition(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    buffer.WriteUInt(static_cast<uint32_t>(m_Groups.GetCount()));
    for (CZBColumnGroup* pGroup : m_Groups) pGroup->Serialize(buffer, false);
    buffer.WriteUInt(static_cast<uint32_t>(m_Columns.GetCount()));
    for (CZBColumn* pColumn : m_Columns) pColumn->Serialize(buffer, false);
    return true;
  }
  // Everything is collected in these owning lists first; an early return frees them and leaves the
  // current definition and rows untouched.
  std::vector<std::unique_ptr<CZBColumnGroup>> groups;
  std::vector<std::unique_ptr<CZBColumn>> columns;
  const uint32_t nGroups = buffer.GetUInt();
  // Each group needs at least five bytes, an id and a text count, so 12 bytes left allow at most
  // two groups.
  if (buffer.IsFailed() || nGroups > kMaxGroups || nGroups > buffer.GetRemaining() / kGroupBytes)
    return Fail("definition: group count");
  for (uint32_t i = 0; i < nGroups; ++i) {
    auto pGroup = std::make_unique<CZBColumnGroup>();
    buffer.ReadByte(pGroup->m_nId);
    if (!ReadCapped(buffer, pGroup->m_sKey, kMaxTextBytes)) return Fail("definition: group " + std::to_string(i));
    pGroup->m_sCaption = Translated(pGroup->m_sKey);
    groups.push_back(std::move(pGroup));
  }
  const uint32_t nColumns = buffer.GetUInt();
  if (buffer.IsFailed() || nColumns > kMaxColumns || nColumns > buffer.GetRemaining() / kColumnBytes)
    return Fail("definition: column count");
  for (uint32_t i = 0; i < nColumns; ++i) {
    auto pColumn = std::make_unique<CZBColumn>();
    buffer.ReadUInt(pColumn->m_nId).ReadByte(pColumn->m_nGroup).ReadByte(pColumn->m_nType);
    if (!ReadCapped(buffer, pColumn->m_sCaption, kMaxTextBytes) || !ReadCapped(buffer, pColumn->m_sKey, kMaxTextBytes))
      return Fail("definition: texts of column " + std::to_string(i));
    buffer.ReadInt(pColumn->m_nWidth).ReadByte(pColumn->m_nOption).ReadByte(pColumn->m_nFlags);
    if (buffer.IsFailed()) return Fail("definition: column " + std::to_string(i) + " cut short");
    // Cells carry no tags: a type without a cell class would leave every row unreadable.
    if (pColumn->m_nType >= kCellTypeCount)
      return Fail("definition: column " + std::to_string(i) + " has type " + std::to_string(pColumn->m_nType));
    // A caption sent by the server wins; only an empty one is replaced by the translation of the
    // key.
    if (pColumn->m_sCaption.empty()) pColumn->m_sCaption = Translated(pColumn->m_sKey);
    columns.push_back(std::move(pColumn));
  }
  if (!AtEnd(buffer, "definition")) return false;

  // No check below can refuse the message any more, so the old content may go now.
  Clear();
  for (auto& pGroup : groups) m_Groups.Add(pGroup.release());
  // Cell i of the template and of the scratch row has the type of column i, so both must be filled
  // in column order. The scratch row is never raw, even in raw mode, because it has to hold
  // decoded cells.
  m_pTemplate = new CZBViewRow(CZBViewRow::kNoKey, m_bRawRows, nullptr);
  m_pScratch = std::make_unique<CZBViewRow>(CZBViewRow::kNoKey, false, nullptr);
  for (auto& pColumn : columns) {
    m_pTemplate->AddCell(CZBViewCell::Create(pColumn->m_nType));
    m_pScratch->AddCell(CZBViewCell::Create(pColumn->m_nType));
    m_Columns.Add(pColumn.release());
  }
  // The sort column is remembered by key, since its index may differ in the new definition. A key
  // that no longer exists gives -1.
  if (!m_sSortKey.empty()) m_nSortColumn = FindColumnIndex(m_sSortKey);
  ResolveFilter();
  BeginNotify();
  const std::vector<CZBViewObserver*> observers(m_Observers.begin(), m_Observers.end());
  // An earlier callback may have detached this observer, so membership is checked again before
  // each call. One that attaches during the loop is not in the copy and gets its state from
  // EndNotify instead.
  for (CZBViewObserver* pObserver : observers)
    if (m_Observers.Contains(pObserver)) pObserver->OnDefinition(this);
  EndNotify();
  return true;
}

// --- decoding --------------------------------------------------------------------------------

bool CZBView::DecodeLabels(CZBBuffer& buffer, std::map<int, std::string>& labels) {
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed() || nCount > buffer.GetRemaining() / kLabelBytes) return Fail("labels: count");
  for (uint32_t i = 0; i < nCount; ++i) {
    const int32_t nId = buffer.GetInt();
    std::string strText, strAgain;
    // Each entry carries two texts. The second is read only to move past it, and SerializeLabels
    // writes the same text twice to keep that form.
    if (!ReadCapped(buffer, strText, kMaxTextBytes) || !ReadCapped(buffer, strAgain, kMaxTextBytes))
      return Fail("labels: entry " + std::to_string(i));
    labels[nId] = std::move(strText);  // a later entry of the same id wins
  }
  return true;
}

// Builds rows that belong to the caller's list and touches none of the view's own. Duplicate keys
// are kept here in message order; the apply methods resolve them.
bool CZBView::DecodeRows(CZBBuffer& buffer, CDecodedRows& rows) {
  if (!m_pTemplate) return Fail("rows before a definition");
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed() || nCount > buffer.GetRemaining() / kRowBytes) return Fail("rows: count");
  rows.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t nKey = buffer.GetUInt();
    auto pRow = std::make_unique<CZBViewRow>(nKey, m_bRawRows, m_pTemplate);
    pRow->Serialize(buffer, true);
    if (buffer.IsFailed()) return Fail("rows: row " + std::to_string(i) + " (key " + std::to_string(nKey) + ")");
    // A raw row is kept as bytes, but only bytes that decode by the columns.
    if (m_bRawRows) {
      // The decoded values are not kept: the scratch row is overwritten by the next raw row, and
      // only the success of the read matters here.
      pRow->m_Data.Rewind();
      if (!m_pScratch->ReadCells(pRow->m_Data, pRow->m_nByteCount))
        return Fail("rows: cells of row " + std::to_string(i) + " (key " + std::to_string(nKey) + ")");
    }
    rows.push_back(SDecodedRow{nKey, std::move(pRow)});
  }
  return true;
}

// --- applying --------------------------------------------------------------------------------

void CZBView::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    ApplyRows(buffer);
    return;
  }
  SerializeLabels(buffer, false);
  SerializeRows(buffer, false);
}

bool CZBView::SerializeLabels(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    buffer.WriteUInt(static_cast<uint32_t>(m_Labels.size()));
    for (const auto& [nId, strText] : m_Labels) buffer.WriteInt(nId).WriteString(strText).WriteString(strText);
    return true;
  }
  std::map<int, std::string> labels;
  // Bytes may remain after the labels, because the rows follow them in the same message; so there
  // is no AtEnd check here.
  if (!DecodeLabels(buffer, labels)) return false;
  m_Labels.swap(labels);
  return true;
}

bool CZBView::SerializeRows(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    buffer.WriteUInt(static_cast<uint32_t>(m_RowMap.GetCount()));
    for (const auto& entry : m_RowMap) entry.second->Serialize(buffer, false);
    return true;
  }
  CDecodedRows rows;
  if (!DecodeRows(buffer, rows) || !AtEnd(buffer, "rows")) return false;
  // No labels came with this part, so null leaves the current label texts as they are.
  ApplyAll(nullptr, rows);
  return true;
}

bool CZBView::ApplyRows(CZBBuffer& buffer) {
  std::map<int, std::string> labels;
  CDecodedRows rows;
  if (!DecodeLabels(buffer, labels) || !DecodeRows(buffer, rows) || !AtEnd(buffer, "rows")) return false;
  ApplyAll(&labels, rows);
  return true;
}

// Merges the complete set into the rows already held. With keys 1, 2 and 3 held and 2, 3 and 4
// received, rows 2 and 3 are refilled in place, 4 is added and 1 is deleted. If a key occurs twice
// in the set, the later content wins.
void CZBView::ApplyAll(std::map<int, std::string>* pLabels, CDecodedRows& rows) {
  m_bAwaitingRows = false;
  BeginNotify();
  RemoveLabelRows();
  NotifyChanging(0);
  if (pLabels) m_Labels.swap(*pLabels);
  // Starts with every key held before the message; keys found in the set are struck out, and what
  // is left has disappeared.
  std::set<unsigned long> oldKeys;
  for (const auto& entry : m_RowMap) oldKeys.insert(entry.first);
  for (SDecodedRow& decoded : rows) {
    CZBViewRow* pRow = m_RowMap.Lookup(decoded.nKey);
    if (!pRow) {
      pRow = decoded.pRow.release();
      m_RowMap.SetAt(decoded.nKey, pRow);
      m_Display.Add(pRow);
    } else {
      // The same object, refilled: whoever holds the row keeps a valid one.
      pRow->TakeContent(*decoded.pRow);
      oldKeys.erase(decoded.nKey);
    }
    m_Changed.Add(pRow, true);
  }
  std::vector<CZBViewRow*> gone;
  for (unsigned long nKey : oldKeys) {
    gone.push_back(m_RowMap.Lookup(nKey));
    m_RowMap.Remove(nKey);
  }
  // The display still points at these rows, so they must leave it before the delete below. They do
  // not pass through m_Removed, so observers get no kind 3 call for them and must drop kept
  // pointers on the complete set.
  RemoveFromDisplay(gone);
  for (CZBViewRow* pRow : gone) delete pRow;
  if (m_bFilterActive) {
    // Refilled rows may pass or fail differently than before, so every data row is tested again,
    // not only the new ones.
    ResolveFilter();
    ApplyFilter(DataRowsByKey());
  }
  // Sorting comes before the label rows go in, because these stand in front of runs of
  // neighbouring rows with the same label id.
  SortDisplay();
  InsertLabelRows();
  NotifyChanged(0);
  m_Changed.RemoveAll();
  FlushRemoved();
  EndNotify();
}

bool CZBView::ApplyAddedRows(CZBBuffer& buffer) {
  // The body is left unread and still counts as accepted.
  if (m_bAwaitingRows) return true;  // the complete set that follows holds them
  std::map<int, std::string> labels;
  CDecodedRows rows;
  if (!DecodeLabels(buffer, labels) || !DecodeRows(buffer, rows) || !AtEnd(buffer, "added rows")) return false;
  BeginNotify();
  NotifyChanging(1);
  // The swap replaces the whole label table, so a label this message leaves out has no text
  // afterwards.
  m_Labels.swap(labels);
  RemoveLabelRows();
  std::vector<CZBViewRow*> changed;
  for (SDecodedRow& decoded : rows) {
    CZBViewRow* pRow = m_RowMap.Lookup(decoded.nKey);
    if (pRow) {
      // One row per key: a key already held is refilled in place.
      pRow->TakeContent(*decoded.pRow);
    } else {
      pRow = decoded.pRow.release();
      m_RowMap.SetAt(decoded.nKey, pRow);
      m_Display.Add(pRow);
    }
    // A key repeated in one message refills the row again but lists it once, so the filter tests
    // it once.
    if (!m_Changed.Contains(pRow)) {
      m_Changed.Add(pRow);
      changed.push_back(pRow);
    }
  }
  ApplyFilter(changed);
  SortDisplay();
  InsertLabelRows();
  NotifyChanged(1);
  m_Changed.RemoveAll();
  FlushRemoved();
  EndNotify();
  return true;
}

bool CZBView::ApplyModifiedRows(CZBBuffer& buffer) {
  if (m_bAwaitingRows) return true;
  std::map<int, std::string> labels;
  CDecodedRows rows;
  if (!DecodeLabels(buffer, labels) || !DecodeRows(buffer, rows) || !AtEnd(buffer, "modified rows")) return false;
  BeginNotify();
  NotifyChanging(2);
  m_Labels.swap(labels);
  RemoveLabelRows();
  std::vector<CZBViewRow*> changed;
  for (SDecodedRow& decoded : rows) {
    CZBViewRow* pRow = m_RowMap.Lookup(decoded.nKey);
    if (!pRow) continue;  // a key the view does not hold: read and dropped
    pRow->TakeContent(*decoded.pRow);
    if (!m_Changed.Contains(pRow)) {
      m_Changed.Add(pRow);
      changed.push_back(pRow);
    }
  }
  ApplyFilter(changed);
  SortDisplay();
  InsertLabelRows();
  // If the message touched no row, observers have had OnRowsChanging without a matching
  // OnRowsChanged, so they must not count on pairs.
  if (m_Changed.GetCount()) NotifyChanged(2);
  m_Changed.RemoveAll();
  FlushRemoved();
  EndNotify();
  return true;
}

// The rows arrive in full form, but only their keys are used. Each row found moves from the map to
// m_Removed, which owns it until FlushRemoved has told the observers.
bool CZBView::ApplyRemovedRows(CZBBuffer& buffer) {
  std::map<int, std::string> labels;
  CDecodedRows rows;
  if (!DecodeLabels(buffer, labels) || !DecodeRows(buffer, rows) || !AtEnd(buffer, "removed rows")) return false;
  BeginNotify();
  NotifyChanging(3);
  m_Labels.swap(labels);
  RemoveLabelRows();
  std::vector<CZBViewRow*> gone;
  for (SDecodedRow& decoded : rows) {
    CZBViewRow* pRow = m_RowMap.Lookup(decoded.nKey);
    // A key repeated in the message is no longer in the map the second time, so its row is not
    // queued for deletion twice.
    if (!pRow) continue;
    m_RowMap.Remove(decoded.nKey);
    gone.push_back(pRow);
    m_Removed.Add(pRow);
  }
  // Taking rows out keeps the order of the others, so no sorting is needed, only new label rows.
  RemoveFromDisplay(gone);
  InsertLabelRows();
  if (m_Changed.GetCount()) NotifyChanged(2);
  m_Changed.RemoveAll();
  FlushRemoved();
  EndNotify();
  return true;
}

// --- observers -------------------------------------------------------------------------------

void CZBView::NotifyChanging(int nKind) {
  const std::vector<CZBViewObserver*> observers(m_Observers.begin(), m_Observers.end());
  for (CZBViewObserver* pObserver : observers)
    if (m_Observers.Contains(pObserver)) pObserver->OnRowsChanging(nKind, this);
}

void CZBView::NotifyChanged(int nKind) {
  const std::vector<CZBViewObserver*> observers(m_Observers.begin(), m_Observers.end());
  for (CZBViewObserver* pObserver : observers)
    if (m_Observers.Contains(pObserver)) pObserver->OnRowsChanged(nKind, this);
}

// The rows are deleted after the call, so observers can still read them during kind 3 but must let
// go of them before returning.
void CZBView::FlushRemoved() {
  if (m_Removed.GetCount() == 0) return;
  NotifyChanged(3);
  m_Removed.DeleteAll();
}

void CZBView::EndNotify() {
  if (--m_nNotifyDepth > 0) return;
  m_nNotifyDepth = 0;
  if (m_bClearPending) {
    m_bClearPending = false;
    m_PendingState.clear();
    // An observer may have attached after the last one left; the view then keeps its content.
    if (m_Observers.GetCount() == 0) {
      Clear();
      m_Parameters.Clear();
      m_sName.clear();
      m_bAwaitingRows = false;
    }
  }
  std::vector<CZBViewObserver*> pending;
  // SendState ends in EndNotify again, so the list is moved out first. An observer that attaches
  // during one of these calls lands in the fresh list and is served by that inner EndNotify.
  pending.swap(m_PendingState);
  for (CZBViewObserver* pObserver : pending)
    if (m_Observers.Contains(pObserver)) SendState(pObserver);
}

// The apply methods empty m_Changed before this runs, so the observer has to read the display or
// the row map, not GetChanged. Before the first complete set it sees a definition with no rows.
void CZBView::SendState(CZBViewObserver* pObserver) {
  BeginNotify();
  pObserver->OnDefinition(this);
  if (m_Observers.Contains(pObserver)) pObserver->OnRowsChanged(0, this);
  EndNotify();
}

void CZBView::AddObserver(CZBViewObserver* pObserver) {
  if (!pObserver || m_Observers.Contains(pObserver)) return;
  m_Observers.Add(pObserver);
  pObserver->m_Views.Add(this, true);
  // Without columns there is nothing to send yet; the definition message will reach this observer
  // like the others.
  if (m_Columns.GetCount() == 0) return;
  if (m_nNotifyDepth > 0) {
    m_PendingState.push_back(pObserver);
    return;
  }
  SendState(pObserver);
}

void CZBView::RemoveObserver(CZBViewObserver* pObserver) {
  if (!pObserver) return;
  pObserver->m_Views.Remove(this);
  if (!m_Observers.Remove(pObserver)) return;
  // Without this, an observer that leaves and attaches again within one callback would be queued
  // twice and get its state twice.
  for (auto it = m_PendingState.begin(); it != m_PendingState.end();)
    it = *it == pObserver ? m_PendingState.erase(it) : it + 1;
  if (m_Observers.GetCount() != 0) return;
  // The last observer gone: the view is done with. Inside a callback the message being applied
  // finishes first.
  m_bClearPending = true;
  // No callback is running, so an empty pair is enough to reach the clearing in EndNotify.
  if (m_nNotifyDepth == 0) {
    BeginNotify();
    EndNotify();
  }
}

// --- reading ---------------------------------------------------------------------------------

int CZBView::GetDisplayIndex(const CZBViewRow* pRow) const {
  int i = 0;
  for (const CZBViewRow* p : m_Display) {
    if (p == pRow) return i;
    ++i;
  }
  return -1;
}

CZBColumn* CZBView::FindColumn(const std::string& strKey) const { return m_Columns.ElementAt(FindColumnIndex(strKey)); }

// The match is exact, and the first of several columns with the same key is found.
int CZBView::FindColumnIndex(const std::string& strKey) const {
  int i = 0;
  for (const CZBColumn* pColumn : m_Columns) {
    if (pColumn->m_sKey == strKey) return i;
    ++i;
  }
  return -1;
}

// Returns the row's own cell without decoding raw bytes; GetCellText is the way to read a raw row.
CZBViewCell* CZBView::GetCellByKey(const CZBViewRow* pRow, const std::string& strKey) const {
  const int nIndex = FindColumnIndex(strKey);
  return pRow && nIndex >= 0 ? pRow->GetCell(nIndex) : nullptr;
}

std::string CZBView::GetLabel(uint32_t nLabel) const {
  // Labels are stored under signed ids, so 4294967295 finds the label received as -1.
  const auto it = m_Labels.find(static_cast<int>(nLabel));
  return it == m_Labels.end() ? std::string() : it->second;
}

// A raw row comes back as the shared scratch row, which the next raw row decoded will overwrite.
// Take what you need from one row before asking for another, and do not keep the pointer.
const CZBViewRow* CZBView::Decoded(const CZBViewRow* pRow) const {
  if (!pRow || !pRow->m_bRaw) return pRow;
  if (!m_pScratch || pRow->m_bLabelRow) return nullptr;
  // Reading moves only the raw buffer's cursor, which nothing else keeps.
  CZBBuffer& data = const_cast<CZBViewRow*>(pRow)->m_Data;
  // An earlier read left the cursor behind the cells and may have set the failed flag; both are
  // reset so that a row can be read repeatedly.
  data.Rewind();
  data.ClearFailed();
  return m_pScratch->ReadCells(data, pRow->m_nByteCount) ? m_pScratch.get() : nullptr;
}

std::string CZBView::GetCellText(const CZBViewRow* pRow, int nColumn) const {
  const CZBViewRow* pCells = Decoded(pRow);
  const CZBViewCell* pCell = pCells ? pCells->GetCell(nColumn) : nullptr;
  return pCell ? pCell->GetText() : std::string();
}
