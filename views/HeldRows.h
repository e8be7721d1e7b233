#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/ObjectVector.h"
#include "kernel/LinkBacklog.h"
#include "views/BaseViewRow.h"

// The changes of one view that one subscription was not sent while its console's link was
// behind, kept as the latest state of each row they touched: a row that changes again while its
// earlier change still waits goes once, with its latest cells.
//
// Sent, they leave the console's table as every change in between would have: a row the console
// holds goes as modified, or as removed once the view took it out; a row it does not hold goes
// as added, and not at all when it came and went meanwhile. Whether the console holds a row is
// told by the first change held for it (an addition: not yet; any other: it does). A complete
// set among the changes replaces the console's table: everything then goes as a complete set,
// the rows in the order they joined it (Take may send its first part as the complete set and
// the rest as additions).
//
// Each row is held as a copy of its wire form at its latest change, never as a pointer into
// the view, so the view may refill, replace or delete its rows meanwhile. At most one row is
// held per key the console holds and one per key the view holds, however many changes come.
class CHeldRows {
 public:
  CHeldRows();
  CHeldRows(const CHeldRows&) = delete;
  CHeldRows& operator=(const CHeldRows&) = delete;

  // A change of the kind (0 complete set, 1 added, 2 modified, 3 removed) of the rows. Any
  // change, one without rows too (label texts that changed), makes the held changes non-empty.
  void Hold(int nKind, const CObjectVector<CBaseViewRow>& rows);

  // One message's worth of the held changes: its kind and its rows (held here).
  struct SChange {
    int nKind = 0;
    CObjectVector<CBaseViewRow> rows;
    // The rows Take took out of the hold, which rows points to.
    std::vector<std::unique_ptr<CBaseViewRow>> owned;
    SChange(int nKindIn = 0) : nKind(nKindIn) {}
    SChange(const SChange&) = delete;
    SChange& operator=(const SChange&) = delete;
    SChange(SChange&&) = default;
  };
  // Takes out what to send now: one complete set, or the removed, modified and added rows, each
  // kind only when it has rows (a modified change without rows when nothing else is left, so that
  // label texts still reach the console); rows until their wire bytes would pass nBudget (one row
  // at least). A complete set's rows go in the view's order, its first part as the complete set
  // and the rest held as rows the console does not hold yet; other rows by their position in
  // the standings, the top first (in a bunch, the riders who crossed the line, whose rows no
  // later passing changes), those held for kLongestWaitMillis before all others, so that rows
  // that keep changing still go within that. What is left stays held as it was, and goes on as
  // the console then holds it. The changes' rows are valid until the next Hold or Clear.
  std::vector<SChange> Take(uint64_t nBudget);
  static constexpr int64_t kLongestWaitMillis = 5000;
  void Clear();

  // The link's holder token while this holds anything for it.
  void SetHolder(std::unique_ptr<CLinkBacklog::CHolder> pHolder) { m_pHolder = std::move(pHolder); }

  bool IsEmpty() const { return !m_bAny; }
  // The hold's turn among the holds of a link: a smaller number goes first. A hold that was
  // taken from and still holds rows goes behind the others.
  uint64_t GetSince() const { return m_nSince; }
  bool IsComplete() const { return m_bComplete; }
  size_t GetRowCount() const { return m_rows.size(); }
  // The heap the held rows take.
  size_t GetBytes() const { return m_nBytes; }
  // What sending them queues for the console, labels aside.
  uint64_t GetWireBytes() const { return m_nWireBytes; }

 private:
  // A row as its latest change left it, and what the console holds of it.
  struct SRow {
    std::unique_ptr<CBaseViewRow> pRow;
    bool bHeldByConsole = false;
    bool bInView = false;
    uint64_t nOrder = 0;
    // When it was first held since it was last sent (monotonic ms).
    int64_t nHeldMillis = 0;
  };
  void Take(int nKind, CBaseViewRow& row);
  // The bytes of the rows held, counted anew.
  void Recount();
  void Forget(std::unordered_map<uint32_t, SRow>::iterator it);

  std::unordered_map<uint32_t, SRow> m_rows;
  uint64_t m_nSince;
  bool m_bAny = false;
  bool m_bComplete = false;
  uint64_t m_nNextOrder = 0;
  size_t m_nBytes = 0;
  uint64_t m_nWireBytes = 0;
  std::unique_ptr<CLinkBacklog::CHolder> m_pHolder;
};
