#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// What waits to be sent to one linked peer, in bytes, against the link's bound. Every message
// in the link's queue holds a charge of its length on it until the message is sent or deleted;
// a module that builds a large reply for the peer may charge it at once, so that its next
// reply already sees it.
//
// While the bytes are above the bound the link reads nothing more from its peer (its requests
// wait in its socket), and modules that answer it hold its further requests; past the ceiling
// the link is given up. Any thread may charge, release and read; the link's reader waits.
class CLinkBacklog {
 public:
  CLinkBacklog(uint64_t nBound, uint64_t nCeiling) : m_nBound(nBound), m_nCeiling(nCeiling) {}
  CLinkBacklog(const CLinkBacklog&) = delete;
  CLinkBacklog& operator=(const CLinkBacklog&) = delete;

  uint64_t GetBound() const { return m_nBound; }
  uint64_t GetCeiling() const { return m_nCeiling; }
  uint64_t GetBytes() const { return m_nBytes.load(); }
  bool IsOverBound() const { return m_nBytes.load() > m_nBound; }
  bool IsOverCeiling() const { return m_nBytes.load() > m_nCeiling; }

  void Add(uint64_t nBytes) { m_nBytes.fetch_add(nBytes); }
  void Release(uint64_t nBytes);

  // Waits at most nMillis until the bytes are at or below the bound or the backlog is closed;
  // true when they are at or below it.
  bool WaitWithinBound(int64_t nMillis);

  // The link has ended: no one sends these bytes any more, and no one waits for them.
  void Close();
  bool IsClosed() const { return m_bClosed.load(); }

 private:
  const uint64_t m_nBound;
  const uint64_t m_nCeiling;
  std::atomic<uint64_t> m_nBytes{0};
  std::atomic<bool> m_bClosed{false};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

// A message's charge on a backlog: held from the charge until the charge is released, taken
// again, or destroyed with its message. Movable, not copyable.
class CSendCharge {
 public:
  CSendCharge() = default;
  ~CSendCharge() { Release(); }
  CSendCharge(const CSendCharge&) = delete;
  CSendCharge& operator=(const CSendCharge&) = delete;

  // Releases what was held and charges nBytes on the backlog.
  void Take(const std::shared_ptr<CLinkBacklog>& pBacklog, uint64_t nBytes);
  void Release();
  bool IsOn(const CLinkBacklog* pBacklog) const { return m_pBacklog && m_pBacklog.get() == pBacklog; }

 private:
  std::shared_ptr<CLinkBacklog> m_pBacklog;
  uint64_t m_nBytes = 0;
};
