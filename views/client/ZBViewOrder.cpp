// The display order of a client's view: sorting, filtering and label rows.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "foundation/GeneralText.h"
#include "foundation/TimeText.h"
#include "views/client/ZBView.h"

namespace {

// How a column's cells compare.
enum class ESortRule { kNone, kDigits, kUnsigned, kSigned, kDouble, kTransponder, kText };

// What one row sorts by, taken once per sort: a running time moves while the sort runs, and
// every comparison must see the same values.
struct SSortKey {
  int nClass = 0;  // numbers before texts (and a NaN, or a missing cell, after both)
  // Holds the digit number, the signed value or, under the text rule, the whole number read from
  // the text.
  int64_t nSigned = 0;
  uint64_t nUnsigned = 0;
  double dValue = 0.0;
  std::string strFolded;
  // Set under the text rule when the row has a cell in the secondary column; the two numbers below
  // count only then.
  bool bSecondary = false;
  int32_t nSecondaryInteger = 0;
  int32_t nSecondaryDigits = 0;
  uint32_t nRowKey = 0;
};

// The number of the digits of the text in their order, others skipped, the 260th and later
// ignored, and held at the largest 32-bit number rather than overflowing.
int32_t DigitNumber(const std::string& strText) {
  // For example "12a7" gives 127, and a text without digits gives 0.
  int64_t n = 0;
  int nDigits = 0;
  for (const char c : strText) {
    if (c < '0' || c > '9') continue;
    if (++nDigits > 259) break;
    n = n * 10 + (c - '0');
    // Holding n in each round keeps the next n * 10 + 9 far inside 64 bits. Once held it stays
    // held, since even a following 0 makes it larger again.
    if (n > INT32_MAX) n = INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

std::string Folded(const std::string& strText) {
  std::string s(strText);
  ToLowerInPlace(s);
  return s;
}

// A text read whole as a base-10 number (the empty text as 0).
bool WholeNumber(const std::string& strText, int64_t& nValue) {
  if (strText.empty()) {
    nValue = 0;
    return true;
  }
  errno = 0;
  char* pEnd = nullptr;
  const long n = std::strtol(strText.c_str(), &pEnd, 10);
  // "abc" consumes nothing and "12a" stops at the a, so both count as texts. strtol skips leading
  // blanks, so " 12" is read as 12.
  if (pEnd == strText.c_str() || *pEnd != '\0') return false;
  nValue = n;
  return true;
}

template <class T>
int Compare(const T& a, const T& b) {
  // Uses only "less than", so it serves numbers and strings alike. A NaN would come out equal to
  // every number, which is why KeyOf gives it a class of its own.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int ComparePrimary(ESortRule rule, const SSortKey& a, const SSortKey& b) {
  // The class decides first, so the values below are compared only between keys of the same kind.
  if (int n = Compare(a.nClass, b.nClass)) return n;
  switch (rule) {
    case ESortRule::kDigits:
    case ESortRule::kSigned: return Compare(a.nSigned, b.nSigned);
    case ESortRule::kUnsigned: return Compare(a.nUnsigned, b.nUnsigned);
    // Two NaN keys are equal here and fall through to the row key.
    case ESortRule::kDouble: return a.nClass == 0 ? Compare(a.dValue, b.dValue) : 0;
    case ESortRule::kTransponder:
      if (a.nClass == 0)
        if (int n = Compare(a.nUnsigned, b.nUnsigned)) return n;
      // Reached by equal numbers and by texts without a leading number; the latter are ordered by
      // their folded text alone.
      return Compare(a.strFolded, b.strFolded);
    case ESortRule::kText: {
      if (a.nClass == 0)
        if (int n = Compare(a.nSigned, b.nSigned)) return n;
      // Splits equal numbers by their spelling: "07" and "7" are both 7, and "07" comes first.
      if (int n = Compare(a.strFolded, b.strFolded)) return n;
      if (!a.bSecondary) return 0;
      // A text cell answers 0 for GetInteger, so with a secondary column of texts the digits in
      // the next line decide.
      if (int n = Compare(a.nSecondaryInteger, b.nSecondaryInteger)) return n;
      return Compare(a.nSecondaryDigits, b.nSecondaryDigits);
    }
    default: return 0;
  }
}

}  // namespace

// The label rows leave the display before the sort, because they have no data to sort by, and are
// placed anew by the resulting order. InsertLabelRows enters them in m_Changed and may put surplus
// ones in m_Removed, so both lists are dealt with after it.
void CZBView::SetSortColumn(const std::string& strKey, bool bAscending) {
  m_sSortKey = strKey;
  m_bAscending = bAscending;
  m_nSortColumn = FindColumnIndex(strKey);
  RemoveLabelRows();
  SortDisplay();
  InsertLabelRows();
  m_Changed.RemoveAll();
  FlushRemoved();
}

void CZBView::SortRows() {
  RemoveLabelRows();
  SortDisplay();
  InsertLabelRows();
  // While m_nNotifyDepth is not 0 the two lists keep their entries, including those
  // InsertLabelRows has just added.
  if (m_nNotifyDepth == 0) {
    m_Changed.RemoveAll();
    FlushRemoved();
  }
}

void CZBView::SortDisplay() {
  const CZBColumn* pColumn = m_Columns.ElementAt(m_nSortColumn);
  // A raw row has no cells to sort by; it keeps the order in which it came.
  if (!pColumn || m_bRawRows) return;
  ESortRule rule = ESortRule::kNone;
  // These two keys are tested before the type, so their cells sort by the digits of their text
  // whatever the column holds: "9" comes before "10", and "12a" counts as 12.
  if (pColumn->m_sKey == "lgHeader_No" || pColumn->m_sKey == "lgHeader_ShortNr") {
    rule = ESortRule::kDigits;
  } else {
    switch (pColumn->m_nType) {
      case kCellDWord:
      case kCellDate:
      case kCellDateTime: rule = ESortRule::kUnsigned; break;
      case kCellInteger:
      case kCellTime:
      case kCellRunningTime: rule = ESortRule::kSigned; break;
      case kCellDouble: rule = ESortRule::kDouble; break;
      case kCellTransponders: rule = ESortRule::kTransponder; break;
      case kCellText: rule = ESortRule::kText; break;
      default: rule = ESortRule::kNone; break;  // time differences keep their order
    }
  }
  if (rule == ESortRule::kNone) return;
  const bool bResults = m_sName == "lgView_Results" || m_sName == "lgView_MergeResults";
  // For the other rules the index is -1. GetCell then gives null, and the key has no secondary
  // part.
  const int nSecondary = rule == ESortRule::kText ? FindColumnIndex(bResults ? "lgHeader_Pos" : "lgHeader_No") : -1;
  // One moment serves all keys of both lists, so two running clocks are compared as they stand at
  // the same instant.
  const int64_t nNow = GetNow();
  const int nColumn = m_nSortColumn;

  auto KeyOf = [&](const CZBViewRow* pRow) {
    SSortKey key;
    key.nRowKey = pRow->m_nKey;
    const CZBViewCell* pCell = pRow->GetCell(nColumn);
    if (!pCell) {
      // Class 2 puts the row last when ascending and, since the whole result is negated, first
      // when descending.
      key.nClass = 2;
      return key;
    }
    switch (rule) {
      case ESortRule::kDigits: key.nSigned = DigitNumber(pCell->GetText()); break;
      case ESortRule::kUnsigned: key.nUnsigned = pCell->GetUnsigned(); break;
      case ESortRule::kSigned:
        key.nSigned = pCell->GetType() == kCellRunningTime ? static_cast<const CZBRunningTimeCell*>(pCell)->GetInt64At(nNow)
                      : pCell->GetType() == kCellInteger   ? pCell->GetInteger()
                                                           : pCell->GetInt64();
        break;
      case ESortRule::kDouble:
        key.dValue = pCell->GetDouble();
        // A NaN among the numbers would be "equal" to all of them while they differ from each
        // other, and std::stable_sort needs a consistent order.
        if (std::isnan(key.dValue)) key.nClass = 1;
        break;
      case ESortRule::kTransponder: {
        const std::string strText = pCell->GetText();
        // atol takes the leading number, so "123 x" is 123. A text that starts with no number, or
        // with 0, gets class 1 and sorts after the numbers.
        const long n = std::atol(strText.c_str());
        key.nClass = n != 0 ? 0 : 1;
        key.nUnsigned = static_cast<unsigned long>(n);
        key.strFolded = Folded(strText);
        break;
      }
      case ESortRule::kText: {
        const std::string strText = pCell->GetText();
        int64_t n = 0;
        key.nClass = WholeNumber(strText, n) ? 0 : 1;
        key.nSigned = n;
        key.strFolded = Folded(strText);
        if (const CZBViewCell* pSecond = pRow->GetCell(nSecondary)) {
          key.bSecondary = true;
          key.nSecondaryInteger = pSecond->GetInteger();
          key.nSecondaryDigits = DigitNumber(pSecond->GetText());
        }
        break;
      }
      default: break;
    }
    return key;
  };
  const bool bAscending = m_bAscending;
  // A total order: the rule in the view's direction, then the row key, which is unique.
  auto Sort = [&](CObjectVector<CZBViewRow>& rows) {
    std::vector<std::pair<SSortKey, CZBViewRow*>> keyed;
    keyed.reserve(static_cast<size_t>(rows.GetCount()));
    for (CZBViewRow* pRow : rows) keyed.emplace_back(KeyOf(pRow), pRow);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      int n = ComparePrimary(rule, a.first, b.first);
      // Negated before the tie is settled, so rows with equal values stand in ascending key order
      // in both directions.
      if (!bAscending) n = -n;
      if (n) return n < 0;
      return a.first.nRowKey < b.first.nRowKey;
    });
    rows.RemoveAll();
    for (auto& entry : keyed) rows.Add(entry.second);
  };
  Sort(m_Display);
  // Puts the changed rows in the same order as the display.
  Sort(m_Changed);
}

// --- filter ----------------------------------------------------------------------------------

bool CZBView::SetFilter(const std::vector<std::string>& keys, const std::vector<std::string>& texts, int nMode,
                        bool bContains) {
  // A refused call leaves the present filter and display untouched.
  if (!m_bFilterAllowed || nMode < 0 || nMode > 3) return false;
  m_FilterKeys = keys;
  m_FilterValues = texts;
  m_nFilterMode = nMode;
  m_bFilterContains = bContains;
  m_bFilterActive = true;
  // Must come before ApplyFilter, since Passes reads the resolved columns and texts, not the keys.
  // The rows ApplyFilter lets in are appended at the end, so the sort has to follow it.
  ResolveFilter();
  RemoveLabelRows();
  ApplyFilter(DataRowsByKey());
  SortDisplay();
  InsertLabelRows();
  m_Changed.RemoveAll();
  FlushRemoved();
  return true;
}

void CZBView::ClearFilter() {
  m_FilterTexts.clear();
  m_FilterValues.clear();
  m_FilterKeys.clear();
  m_FilterColumns.clear();
  m_bFilterActive = false;
  m_nFilterMode = 1;
  // Empties the label rows out of the display too; they remain in m_LabelRows, from where
  // InsertLabelRows places them again.
  m_Display.RemoveAll();
  m_Changed.RemoveAll();
  for (CZBViewRow* pRow : DataRowsByKey()) m_Display.Add(pRow);
  SortDisplay();
  InsertLabelRows();
  m_Changed.RemoveAll();
  FlushRemoved();
}

void CZBView::ResolveFilter() {
  m_FilterColumns.clear();
  m_FilterTexts.clear();
  for (size_t i = 0; i < m_FilterKeys.size(); ++i) {
    const int nColumn = FindColumnIndex(m_FilterKeys[i]);
    // A key without a column drops out together with its text, so m_FilterColumns and
    // m_FilterTexts stay parallel. A key without a value is given the empty text.
    if (nColumn < 0) continue;
    m_FilterColumns.push_back(nColumn);
    m_FilterTexts.push_back(i < m_FilterValues.size() ? m_FilterValues[i] : std::string());
  }
}

// Mode 0 passes a row when all terms match, 1 when at least one does, 2 when at least one does
// not, 3 when none does. With terms A and B against cells A and C, modes 1 and 2 pass the row, 0
// and 3 do not. When no filter column was resolved, 0 and 3 pass every row and 1 and 2 none.
bool CZBView::Passes(const CZBViewRow* pRow) const {
  const CZBViewRow* pCells = Decoded(pRow);
  // A row whose cells cannot be had is shown rather than hidden.
  if (!pCells) return true;
  const bool bContains = m_bFilterContains && (m_nFilterMode == 1 || m_nFilterMode == 2);
  bool bPasses = m_nFilterMode == 0 || m_nFilterMode == 3;
  for (size_t i = 0; i < m_FilterColumns.size(); ++i) {
    const CZBViewCell* pCell = pCells->GetCell(m_FilterColumns[i]);
    const std::string strText = pCell ? pCell->GetText() : std::string();
    const std::string& strTerm = m_FilterTexts[i];
    // The contains test ignores case, and an empty term is found in every text; the equality test
    // is exact.
    const bool bMatch = bContains ? ToUpper(strText).find(ToUpper(strTerm)) != std::string::npos : strText == strTerm;
    switch (m_nFilterMode) {
      case 0: if (!bMatch) bPasses = false; break;
      case 1: if (bMatch) bPasses = true; break;
      case 2: if (!bMatch) bPasses = true; break;
      default: if (bMatch) bPasses = false; break;
    }
  }
  return bPasses;
}

void CZBView::ApplyFilter(const std::vector<CZBViewRow*>& rows) {
  if (!m_bFilterAllowed || !m_bFilterActive) return;
  std::unordered_set<const CZBViewRow*> shown(m_Display.begin(), m_Display.end());
  std::vector<CZBViewRow*> failed;
  for (CZBViewRow* pRow : rows) {
    if (Passes(pRow)) {
      // The insert succeeds only for a row not yet shown, so no row enters the display twice, even
      // if it occurs twice in rows.
      if (shown.insert(pRow).second) m_Display.Add(pRow);
    } else if (shown.count(pRow)) {
      failed.push_back(pRow);
    }
  }
  // Removed together after the loop, so the display is rebuilt once and not per failed row.
  RemoveFromDisplay(failed);
}

std::vector<CZBViewRow*> CZBView::DataRowsByKey() const {
  std::vector<CZBViewRow*> rows;
  rows.reserve(static_cast<size_t>(m_RowMap.GetCount()));
  for (const auto& entry : m_RowMap) rows.push_back(entry.second);
  return rows;
}

void CZBView::RemoveFromDisplay(const std::vector<CZBViewRow*>& rows) {
  if (rows.empty()) return;
  // The set keeps this to one pass over the display, and the rows that stay keep their order.
  const std::unordered_set<const CZBViewRow*> out(rows.begin(), rows.end());
  std::vector<CZBViewRow*> kept;
  kept.reserve(static_cast<size_t>(m_Display.GetCount()));
  for (CZBViewRow* pRow : m_Display)
    if (!out.count(pRow)) kept.push_back(pRow);
  m_Display.RemoveAll();
  for (CZBViewRow* pRow : kept) m_Display.Add(pRow);
}

// --- label rows ------------------------------------------------------------------------------

void CZBView::RemoveLabelRows() {
  if (!m_bLabelRows) return;
  std::vector<CZBViewRow*> kept;
  for (CZBViewRow* pRow : m_Display)
    if (!pRow->m_bLabelRow) kept.push_back(pRow);
  // Without label rows in the display there is nothing to rebuild.
  if (static_cast<int>(kept.size()) == m_Display.GetCount()) return;
  m_Display.RemoveAll();
  for (CZBViewRow* pRow : kept) m_Display.Add(pRow);
}

// Expects a display that is already sorted and free of label rows, and puts a separator and a
// label row in front of each run of rows with the same label id.
void CZBView::InsertLabelRows() {
  if (!m_bLabelRows || m_Labels.empty() || !m_pTemplate) return;
  // Two label rows per label text, kept between messages and reused.
  const int nWanted = 2 * static_cast<int>(m_Labels.size());
  while (m_LabelRows.GetCount() < nWanted) {
    auto* pRow = new CZBViewRow(CZBViewRow::kNoKey, m_bRawRows, m_pTemplate);
    pRow->m_bLabelRow = true;
    m_LabelRows.Add(pRow);
  }
  while (m_LabelRows.GetCount() > nWanted) {
    CZBViewRow* pRow = m_LabelRows.ElementAt(0);
    m_LabelRows.Remove(pRow);
    // A surplus row is handed to m_Removed instead of being deleted here.
    m_Removed.Add(pRow);
  }
  // Every label row counts as changed, since the loop below may give it another label or another
  // place.
  for (CZBViewRow* pRow : m_LabelRows) m_Changed.Add(pRow, true);

  std::vector<CZBViewRow*> display;
  display.reserve(static_cast<size_t>(m_Display.GetCount() + nWanted));
  uint32_t nPrevious = 0xFFFFFFFF;
  int nNext = 0;
  for (CZBViewRow* pRow : m_Display) {
    if (pRow->m_nLabel != nPrevious) {
      nPrevious = pRow->m_nLabel;
      // Label ids 5, 5, 7, all in m_Labels, give separator, label 5, row, row, separator, label 7,
      // row. An id not in m_Labels gets no pair. If ids recur in more runs than there are labels,
      // the pairs run out and the later runs go without.
      if (m_Labels.count(static_cast<int>(nPrevious)) && nNext + 2 <= m_LabelRows.GetCount()) {
        CZBViewRow* pSeparator = m_LabelRows.ElementAt(nNext++);
        CZBViewRow* pLabel = m_LabelRows.ElementAt(nNext++);
        pSeparator->m_nLabel = 0xFFFFFFFF;
        pLabel->m_nLabel = nPrevious;
        display.push_back(pSeparator);
        display.push_back(pLabel);
      }
    }
    display.push_back(pRow);
  }
  m_Display.RemoveAll();
  for (CZBViewRow* pRow : display) m_Display.Add(pRow);
}
