#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
// What waits for the peer is what it has not taken: what waits in the link's queue (the charges)
// and what the link's socket holds that the peer has not acknowledged, sent or not (the peer's
// probe, SetPeerProbe): a peer took what it acknowledged, not what left the queue, so bytes in
// flight on a slow or bloated cable wait as much as those still queued.
//
// How the peer takes what waits is followed in spells: a spell begins when more than
// kDrainedBytes waits and ends when what waits is back within it. What the peer took in the
// spells over the time they lasted measures the link's rate, one measure for every kRateBytes
// they took (so a few bytes taken at once barely count); the link's rate is the best of its
// latest measures, so that it follows a link whose pace changes however long its past (a link
// that takes a held table at once is fast again at once) and one stall of a fast peer does not
// stand for its pace. A link that stops taking what it is sent is behind after kDrainMillis
// whatever its rate.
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
  // What the spells of one measure of the rate took at least, and the latest measures kept.
  static constexpr uint64_t kRateBytes = 2 * kDrainedBytes;
  static constexpr size_t kMeasures = 4;
  // What a link not measured yet is sent to measure it (RequestMeasure): enough to begin a
  // spell and end it with kDrainedBytes taken.
  static constexpr uint64_t kMeasureBytes = 2 * kDrainedBytes;

  // What the link's socket holds that the peer has not taken beyond what is still charged (less
  // than nothing while the peer has taken part of a batch the link still charges, as it sends
  // it), and what it has taken in all; when it last acknowledged anything (monotonic ms; -1 when
  // not known). A link that has none counts only its queue, and what leaves it as taken.
  struct SPeerProgress {
    int64_t nInSocket = 0;
    uint64_t nTaken = 0;
    int64_t nLastTakenMillis = -1;
  };
  using PeerProbe = std::function<SPeerProgress()>;
  // Set by the link once its socket is there; the probe is called under the backlog's lock from
  // any thread until Close, which ends every call before it returns (so the link may then close
  // its socket).
  void SetPeerProbe(PeerProbe probe);
  // What asks the link to send kMeasureBytes that the peer discards (a keep-alive with a
  // payload); called outside the backlog's lock, until Close.
  void SetMeasureSender(std::function<void()> send);

  // What waits for the peer: the queue and what the socket holds unacknowledged.
  uint64_t GetWaitingBytes() const;
  // Whether the peer has taken what waited, down to what a socket holds unsent.
  bool IsDrained() const { return GetWaitingBytes() <= kDrainedBytes; }
  // Where, on the count of what the peer has taken, all that waits now beyond kDrainedBytes
  // will have been taken; and whether the peer has taken that far. Whoever holds something back
  // for the peer until what waited before it is taken waits only for that, never for what is
  // sent after it.
  uint64_t GetDrainMark() const;
  bool HasTaken(uint64_t nMark) const;
  // Whether a spell has given the link a rate.
  bool IsMeasured() const;
  // Has a link not measured yet send kMeasureBytes to measure it, once; false when it is
  // measured, was asked already, or has no one to send it.
  bool RequestMeasure();
  // What the link carries in that time at its rate; kGraceBytes until a spell has ended.
  uint64_t GetCarryBytes(int64_t nMillis) const;
  // Whether the link carries that many bytes at once, on their own: within kDrainedBytes and
  // what it carries in kCarryMillis at its rate, however large for a peer that reads at once;
  // any number while its rate is not known yet.
  bool CarriesAtOnce(uint64_t nBytes) const;
  // Whether what waits for the peer (GetWaitingBytes) is not taken, so that whoever sends it
  // more should send it the latest state of things instead of every change: more than
  // kDrainedBytes waits, and either it has for longer than kDrainMillis, or what waits beyond it
  // would take the link longer than kCarryMillis to carry at its rate (or is more than
  // kGraceBytes). nComing bytes about to be sent (a change) count as waiting already, when the
  // link would not carry them with what waits at once (CarriesAtOnce): such a change leaves it
  // as far behind as one that waits, and whoever holds it back instead sends the link nothing
  // that the next changes overwrite before it arrives. A link that has ended is not behind.
  bool IsBehind(uint64_t nComing = 0) const;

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
  // Adds or takes the bytes from the queue, then looks at what waits; what was queued before.
  uint64_t Change(uint64_t nBytes, bool bAdd);
  // Looks at what waits for the peer now, beginning or ending a spell where it crosses
  // kDrainedBytes; under m_spellMutex. What waits.
  uint64_t LookLocked() const;
  uint64_t CarryBytesLocked(int64_t nMillis) const;
  bool CarriesLocked(uint64_t nBytes) const;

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
  // charges, releases and looks that made them. A look may end a spell, so it changes them.
  mutable std::mutex m_spellMutex;
  PeerProbe m_probe;
  bool m_bMeasureAsked = false;
  // Taken before m_spellMutex, never after it.
  std::mutex m_measureMutex;
  std::function<void()> m_measureSender;
  uint64_t m_nReleased = 0;  // in all, of what waited in the queue
  mutable bool m_bInSpell = false;
  mutable int64_t m_nSpellStart = 0;  // monotonic milliseconds
  mutable uint64_t m_nSpellTaken = 0;  // what the peer had taken as the spell began
  mutable uint64_t m_nTaken = 0;  // what the peer had taken at the last look
  // The latest measures of the rate, oldest first, and the one the spells since fill: what the
  // peer took in them and how long they lasted (at least 1 ms each).
  struct SMeasure {
    double dBytes = 0;
    double dMillis = 0;
  };
  mutable std::deque<SMeasure> m_measures;
  mutable SMeasure m_open;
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
