#include "views/HeldRows.h"

#include <algorithm>
#include <atomic>

#include "model/SubjectLinks.h"
#include "platform/Clock.h"

namespace {

// A held row's bookkeeping besides its cells: the row object, its map entry, the allocator's
// headers.
constexpr size_t kHeldRowOverhead = 160;

// A row's wire form as it was at one change; it shows nothing of its own.
class CRowCopy : public CBaseViewRow {
 public:
  explicit CRowCopy(const CBaseViewRow& row) : CBaseViewRow(row.m_nKey, row.m_bFixedDateFormat, row.GetLength()) {
    CopyFrom(row);
  }
  void Fill(CViewData*) override {}
  void CopyFrom(const CBaseViewRow& row) {
    m_nLabel = row.m_nLabel;
    m_nPosition = row.m_nPosition;
    // A buffer far larger than the row would keep what an earlier, longer form needed.
    if (GetCapacity() >= row.GetLength() && GetCapacity() <= 2 * row.GetLength() + 64) {
      Empty();
      WriteBytes(row.GetData(), row.GetLength());
    } else {
      ReplaceWith(row.GetData(), row.GetLength());
    }
  }
};

std::atomic<uint64_t> s_nNextSince{0};

}  // namespace

CHeldRows::CHeldRows() : m_nSince(s_nNextSince.fetch_add(1)) {}

void CHeldRows::Hold(int nKind, const CObjectVector<CBaseViewRow>& rows) {
  m_bAny = true;
  if (nKind == kChangeAll) {
    // The console's table is to be replaced: what it held no longer matters.
    m_rows.clear();
    m_nBytes = 0;
    m_nWireBytes = 0;
    m_bComplete = true;
  }
  for (CBaseViewRow* pRow : rows)
    if (pRow) Take(nKind, *pRow);
}

void CHeldRows::Take(int nKind, CBaseViewRow& row) {
  auto [it, bNew] = m_rows.try_emplace(row.m_nKey);
  SRow& held = it->second;
  const bool bInView = nKind != kChangeRemoved;
  if (bNew) {
    held.bHeldByConsole = nKind == kChangeModified || nKind == kChangeRemoved;
    held.nOrder = m_nNextOrder++;
  } else if (bInView && !held.bInView) {
    // Back in the view after it left: the view appends it to its rows.
    held.nOrder = m_nNextOrder++;
  }
  const int64_t nNow = platform::MonotonicMillis();
  if (bNew) held.nHeldMillis = nNow;
  held.nChangedMillis = nNow;
  held.bInView = bInView;
  // Gone from the view and not held by the console (or the console's table is replaced
  // whole): nothing to tell it.
  if (!bInView && (m_bComplete || !held.bHeldByConsole)) {
    Forget(it);
    return;
  }
  if (held.pRow) {
    m_nBytes -= held.pRow->GetCapacity();
    m_nWireBytes -= held.pRow->GetSerializedSize();
    static_cast<CRowCopy&>(*held.pRow).CopyFrom(row);
  } else {
    held.pRow = std::make_unique<CRowCopy>(row);
    m_nBytes += kHeldRowOverhead;
  }
  m_nBytes += held.pRow->GetCapacity();
  m_nWireBytes += held.pRow->GetSerializedSize();
}

void CHeldRows::Forget(std::unordered_map<uint32_t, SRow>::iterator it) {
  if (it->second.pRow) {
    m_nBytes -= it->second.pRow->GetCapacity() + kHeldRowOverhead;
    m_nWireBytes -= it->second.pRow->GetSerializedSize();
  }
  m_rows.erase(it);
}

std::vector<CHeldRows::SChange> CHeldRows::Changes() {
  std::vector<SChange> changes;
  if (!m_bAny) return changes;
  std::vector<SRow*> rows;
  rows.reserve(m_rows.size());
  for (auto& entry : m_rows) rows.push_back(&entry.second);
  std::sort(rows.begin(), rows.end(), [](const SRow* a, const SRow* b) { return a->nOrder < b->nOrder; });
  if (m_bComplete) {
    // Sent even without rows: an empty complete set empties the console's table.
    changes.push_back(SChange(kChangeAll));
    for (SRow* pRow : rows) changes.back().rows.Add(pRow->pRow.get());
    return changes;
  }
  for (int nKind : {kChangeRemoved, kChangeModified, kChangeAdded}) {
    SChange change(nKind);
    for (SRow* pRow : rows) {
      const int nRowKind = !pRow->bInView ? kChangeRemoved : pRow->bHeldByConsole ? kChangeModified : kChangeAdded;
      if (nRowKind == nKind) change.rows.Add(pRow->pRow.get());
    }
    if (change.rows.GetCount()) changes.push_back(std::move(change));
  }
  // Label texts that changed while no row did still reach the console.
  if (changes.empty()) changes.push_back(SChange(kChangeModified));
  return changes;
}

std::vector<CHeldRows::SChange> CHeldRows::Take(uint64_t nBudget) {
  std::vector<SChange> changes;
  if (!m_bAny) return changes;
  std::vector<std::unordered_map<uint32_t, SRow>::iterator> rows;
  rows.reserve(m_rows.size());
  for (auto it = m_rows.begin(); it != m_rows.end(); ++it) rows.push_back(it);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->second.nOrder < b->second.nOrder; });
  // A complete set begins in the view's order, so that its first part shows the table's top;
  // other rows go by their latest change.
  if (!m_bComplete) {
    const auto Due = [](const SRow& row) { return std::min(row.nChangedMillis, row.nHeldMillis + kLongestWaitMillis); };
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return Due(a->second) < Due(b->second); });
  }
  uint64_t nBytes = 0;
  size_t nTaken = 0;
  while (nTaken < rows.size()) {
    const uint64_t nRow = rows[nTaken]->second.pRow->GetSerializedSize();
    if (nTaken > 0 && nBytes + nRow > nBudget) break;
    nBytes += nRow;
    ++nTaken;
  }
  const auto KindOf = [](const SRow& row) {
    return !row.bInView ? kChangeRemoved : row.bHeldByConsole ? kChangeModified : kChangeAdded;
  };
  for (int nKind : m_bComplete ? std::vector<int>{kChangeAll} : std::vector<int>{kChangeRemoved, kChangeModified, kChangeAdded}) {
    SChange change(nKind);
    for (size_t i = 0; i < nTaken; ++i) {
      SRow& row = rows[i]->second;
      if (nKind != kChangeAll && KindOf(row) != nKind) continue;
      change.rows.Add(row.pRow.get());
      change.owned.push_back(std::move(row.pRow));
    }
    // An empty complete set empties the console's table.
    if (change.rows.GetCount() || nKind == kChangeAll) changes.push_back(std::move(change));
  }
  for (size_t i = 0; i < nTaken; ++i) m_rows.erase(rows[i]);
  // The rest of a complete set follows as rows the console does not hold yet: its table is
  // the first part now.
  m_bComplete = false;
  if (m_rows.empty()) {
    // Label texts that changed while no row did still reach the console.
    if (changes.empty()) changes.push_back(SChange(kChangeModified));
    Clear();
  } else {
    Recount();
    m_nSince = s_nNextSince.fetch_add(1);
  }
  return changes;
}

void CHeldRows::Recount() {
  m_nBytes = 0;
  m_nWireBytes = 0;
  for (const auto& entry : m_rows) {
    m_nBytes += entry.second.pRow->GetCapacity() + kHeldRowOverhead;
    m_nWireBytes += entry.second.pRow->GetSerializedSize();
  }
}

void CHeldRows::Clear() {
  m_rows.clear();
  m_bAny = false;
  m_bComplete = false;
  m_nBytes = 0;
  m_nWireBytes = 0;
}
