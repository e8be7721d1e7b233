#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/ObjectVector.h"

class CLapRow;

// Pairs photocell passings, which carry only a time, with the transponder laps they belong
// to. The laps pass through a window of fixed length (five slots a second of the time-out);
// a photocell is matched with every transponder lap in the window within the separation, and
// one that leaves the window unmatched takes its own time as passing time. Laps that got a
// photocell time (or lost their own) collect in the changed laps for the table to send.
//
// The queue points at laps, never owns them; the table takes a lap out (Forget) before it
// deletes it. A time-out of 0 turns the queue off.
class CPassingQueue {
 public:
  // Milliseconds.
  CPassingQueue(uint32_t nTimeoutMs, uint32_t nSeparationMs);
  CPassingQueue(const CPassingQueue&) = delete;
  CPassingQueue& operator=(const CPassingQueue&) = delete;
  ~CPassingQueue();

  bool IsEnabled() const { return m_nTimeoutMs != 0; }
  // An empty window of placeholders, no photocell in it, none unmatched.
  void Reset();
  void AddLap(CLapRow* pLap, bool bPhotocell);
  void FlushOne();
  void FlushAll();
  // The lap leaves the window (a placeholder takes its slot), the unmatched photocells and
  // the changed laps.
  void Forget(const CLapRow* pLap);

  CObjectVector<CLapRow>& GetChangedLaps() { return m_changedLaps; }
  const std::vector<CLapRow*>& GetUnmatched() const { return m_unmatched; }
  size_t GetWindowSize() const { return m_window.size(); }
  int GetPhotocellCount() const { return m_nPhotocells; }
  bool Contains(const CLapRow* pLap) const;

 private:
  CLapRow* Shift(CLapRow* pLap);
  bool Match(CLapRow* pPhotocell, CLapRow* pLap);
  void Process(CLapRow* pEntry, bool bEntering);
  bool IsPhotocell(const CLapRow* pLap) const;

  std::deque<CLapRow*> m_window;
  std::vector<CLapRow*> m_unmatched;
  CObjectVector<CLapRow> m_changedLaps;
  uint32_t m_nTimeoutMs;
  uint32_t m_nSeparationMs;
  int m_nPhotocells = 0;
  std::unique_ptr<CLapRow> m_pPlaceholder;
};
