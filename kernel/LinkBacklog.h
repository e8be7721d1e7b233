#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// The File Server replies that wait to be sent on all the links of one kernel together, against
// their bound, so that many consoles that each hold their own link's bound cannot add up to more
// than the server can hold. While more than the bound waits, the File Server answers only peers
// that take their replies (none of theirs waits, their links drain, and a read no larger than their
// link carries in a few seconds), so that they are still served while others hoard; while more than
// the reserve (twice the bound) waits, it answers no one. Any thread may add, release and read.
class CLinkTotal {
 public:
  explicit CLinkTotal(uint64_t nBound) : m_nBound(nBound) {}
  CLinkTotal(const CLinkTotal&) = delete;
  CLinkTotal& operator=(const CLinkTotal&) = delete;

  uint64_t GetBound() const { return m_nBound; }
  uint64_t GetBytes() const { return m_nBytes.load(); }
  bool IsOverBound() const { return m_nBytes.load() > m_nBound; }
  bool IsOverReserve() const { return m_nBytes.load() > 2 * m_nBound; }
  void Add(uint64_t nBytes) { m_nBytes.fetch_add(nBytes); }
  void Release(uint64_t nBytes) { m_nBytes.fetch_sub(nBytes); }

 private:
  const uint64_t m_nBound;
  std::atomic<uint64_t> m_nBytes{0};
};

// What waits to be sent to one linked peer, in bytes, against the link's bound, and the peer's
// File Server requests that wait for their answer. Every message in the link's queue holds a
// charge of its length on it until the message is sent or deleted; a module that builds a large
// reply for the peer may charge it at once, so that its next reply already sees it.
//
// What waits is kept within the bound in two ways. The File Server charges its replies as such
// and holds the peer's further requests while more than the bound waits (or while the File
// Server replies of all links are over their total, CLinkTotal), so that its replies stay within
// it on their own; everything else (view rows, broadcasts, replies of other modules) the link keeps
// within it by reading nothing more from the peer while more than the bound of that waits. So a
// console that downloads a large file still has its passings and flags read and handled.
//
// The peer's File Server requests that the link has read and that are not answered yet (held by
// the File Server or on their way to it) are counted too: at most kMaxRequests of them, or the
// bound in their bytes. The link reads nothing more from the peer while that hold is full, so
// the File Server never has to refuse a request out of its turn.
//
// Past the ceiling the link is given up. Any thread may charge, release and read; the link's
// reader waits.
//
// How the peer takes what is sent is followed in spells: a spell begins when more than
// kDrainedBytes waits (about what the link's socket itself holds unsent) and ends when what
// waits is back within it. The bytes the spells drained over the time they lasted give the
// link's rate, so that a large message alone, which a peer that reads takes at once, is told
// from a peer that takes little at a time: the rate is weighed by time, so the bytes a slow
// peer's buffers swallow in a moment after an idle while barely move it.
class CLinkBacklog {
 public:
  // The peer's File Server requests that may wait for their answer at once.
  static constexpr uint32_t kMaxRequests = 4096;

  enum class ECharge {
    kQueued,       // a message waiting to be sent
    kFileReply,    // a File Server reply waiting to be sent
    kFileRequest,  // a File Server request of the peer waiting for its answer
  };

  CLinkBacklog(uint64_t nBound, uint64_t nCeiling, std::shared_ptr<CLinkTotal> pTotal = nullptr)
      : m_nBound(nBound), m_nCeiling(nCeiling), m_pTotal(std::move(pTotal)) {}
  CLinkBacklog(const CLinkBacklog&) = delete;
  CLinkBacklog& operator=(const CLinkBacklog&) = delete;

  // What waits on a link whose peer has taken what was sent: what its socket holds unsent.
  static constexpr uint64_t kDrainedBytes = 64u << 10;
  // A spell that lasts longer than this is a peer that does not drain what waits for it.
  static constexpr int64_t kDrainMillis = 1000;
  // What may wait beyond kDrainedBytes before a link counts as behind: what it carries in
  // kCarryMillis at its rate, and at most kGraceBytes however fast it drains (a change or two of
  // a console's views); kGraceBytes too while its rate is not known yet.
  static constexpr int64_t kCarryMillis = 200;
  static constexpr uint64_t kGraceBytes = 1u << 20;
  // The spells' time the rate is weighed over: the spells before the last weigh together as
  // this much time at most, so that the rate follows a link whose pace changes.
  static constexpr int64_t kRateMillis = 10000;

  // What the link carries in that time at the rate its spells drained; kGraceBytes until a
  // spell has ended.
  uint64_t GetCarryBytes(int64_t nMillis) const;
  // Whether what waits for the peer does not drain, so that whoever sends it more should send
  // it the latest state of things instead of every change: more than kDrainedBytes waits, and
  // either it has for longer than kDrainMillis, or what waits beyond it would take the link
  // longer than kCarryMillis to carry (or is more than kGraceBytes). A link that has ended is
  // not behind.
  bool IsBehind() const;

  // What waits to be sent, File Server replies included.
  uint64_t GetBound() const { return m_nBound; }
  uint64_t GetCeiling() const { return m_nCeiling; }
  uint64_t GetBytes() const { return m_nBytes.load(); }
  bool IsOverBound() const { return m_nBytes.load() > m_nBound; }
  bool IsOverCeiling() const { return m_nBytes.load() > m_nCeiling; }

  // Of what waits to be sent, the File Server's replies; the rest, and whether it is over the
  // bound (then the link reads nothing more from the peer).
  uint64_t GetFileReplyBytes() const { return m_nFileBytes.load(); }
  uint64_t GetOtherBytes() const;
  bool IsOtherOverBound() const { return GetOtherBytes() > m_nBound; }
  // Whether the File Server replies of all links together are over their total bound, and over
  // the reserve beyond it.
  bool IsTotalOverBound() const { return m_pTotal && m_pTotal->IsOverBound(); }
  bool IsTotalOverReserve() const { return m_pTotal && m_pTotal->IsOverReserve(); }

  // The peer's File Server requests waiting for their answer, and their bytes.
  uint32_t GetRequestCount() const { return m_nRequests.load(); }
  uint64_t GetRequestBytes() const { return m_nRequestBytes.load(); }
  // Whether one more request of that many bytes fits the hold; the first always does.
  bool HasRoomForRequest(uint64_t nBytes) const;

  void Add(uint64_t nBytes, ECharge charge = ECharge::kQueued);
  void Release(uint64_t nBytes, ECharge charge = ECharge::kQueued);

  // Waits at most nMillis until the bytes are at or below the bound or the backlog is closed;
  // true when they are at or below it.
  bool WaitWithinBound(int64_t nMillis);
  // The link's reader, paused: waits at most nMillis for a release that may let it read again
  // (a request answered, the rest of what waits back within the bound) or for the close. The
  // reader takes GetWakeCount before it looks at what waits, so that a release in between is not
  // missed.
  uint64_t GetWakeCount() const { return m_nWakes.load(); }
  void WaitForRoom(int64_t nMillis, uint64_t nWakeCount);

  // The link has ended: no one sends these bytes any more, and no one waits for them.
  void Close();
  bool IsClosed() const { return m_bClosed.load(); }

 private:
  void Wake();
  // Adds or takes the bytes from what waits, beginning or ending a spell where they cross
  // kDrainedBytes; what waited before.
  uint64_t Change(uint64_t nBytes, bool bAdd);
  uint64_t CarryBytesLocked(int64_t nMillis) const;

  const uint64_t m_nBound;
  const uint64_t m_nCeiling;
  const std::shared_ptr<CLinkTotal> m_pTotal;
  std::atomic<uint64_t> m_nBytes{0};
  std::atomic<uint64_t> m_nFileBytes{0};
  std::atomic<uint32_t> m_nRequests{0};
  std::atomic<uint64_t> m_nRequestBytes{0};
  std::atomic<uint64_t> m_nWakes{0};
  std::atomic<bool> m_bClosed{false};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // The spells, under their own lock so that their beginnings and ends follow the order of the
  // charges and releases that made them.
  mutable std::mutex m_spellMutex;
  uint64_t m_nReleased = 0;  // in all, of what waited to be sent
  bool m_bInSpell = false;
  int64_t m_nSpellStart = 0;  // monotonic milliseconds
  uint64_t m_nSpellReleased = 0;  // m_nReleased as the spell began
  // What the ended spells drained and how long they took (at least 1 ms each), the older ones
  // weighed down to kRateMillis; no time while none has ended.
  double m_dRateBytes = 0;
  double m_dRateMillis = 0;
};

// A message's charge on a backlog: held from the charge until the charge is released, taken
// again, moved to another message, or destroyed with its message. Not copyable.
class CSendCharge {
 public:
  CSendCharge() = default;
  ~CSendCharge() { Release(); }
  CSendCharge(const CSendCharge&) = delete;
  CSendCharge& operator=(const CSendCharge&) = delete;
  // Takes the other's charge, releasing its own first; the other holds none afterwards.
  CSendCharge& operator=(CSendCharge&& other) noexcept;

  // Releases what was held and charges nBytes on the backlog.
  void Take(const std::shared_ptr<CLinkBacklog>& pBacklog, uint64_t nBytes,
            CLinkBacklog::ECharge charge = CLinkBacklog::ECharge::kQueued);
  void Release();
  bool IsOn(const CLinkBacklog* pBacklog) const { return m_pBacklog && m_pBacklog.get() == pBacklog; }
  // Whether it holds bytes waiting to be sent on that backlog (a reply, not a request).
  bool IsSendOn(const CLinkBacklog* pBacklog) const {
    return IsOn(pBacklog) && m_charge != CLinkBacklog::ECharge::kFileRequest;
  }

 private:
  std::shared_ptr<CLinkBacklog> m_pBacklog;
  uint64_t m_nBytes = 0;
  CLinkBacklog::ECharge m_charge = CLinkBacklog::ECharge::kQueued;
};
