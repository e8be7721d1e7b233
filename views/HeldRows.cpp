#include "views/HeldRows.h"

#include <algorithm>
#include <atomic>
#include <tuple>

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

std::vector<CHeldRows::SChange> CHeldRows::Take(uint64_t nBudget) {
  std::vector<SChange> changes;
  if (!m_bAny) return changes;
  std::vector<std::unordered_map<uint32_t, SRow>::iterator> rows;
  rows.reserve(m_rows.size());
  for (auto it = m_rows.begin(); it != m_rows.end(); ++it) rows.push_back(it);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->second.nOrder < b->second.nOrder; });
  // A complete set begins in the view's order, so that its first part shows the table's top.
  // Other rows go by their position in the standings, the top first: in a bunch, the riders who
  // crossed the line, whose rows no later passing changes, while those still to cross wait for
  // the passing that changes them anyway; a row held for kLongestWaitMillis goes before all
  // others, the longest held first, so that none starves.
  if (!m_bComplete) {
    const int64_t nNow = platform::MonotonicMillis();
    const auto Key = [nNow](const SRow& row) {
      const bool bOverdue = nNow - row.nHeldMillis >= kLongestWaitMillis;
      return std::make_tuple(!bOverdue, bOverdue ? row.nHeldMillis : 0, row.pRow->m_nPosition);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return Key(a->second) < Key(b->second); });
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
