#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The File Server replies that wait to be sent on all the links of one kernel together, against
// their bound, so that many consoles that each hold their own link's bound cannot add up to more
// than the server can hold. While more than the bound waits, the File Server answers from the
// reserve beyond it (up to twice the bound) only peers whose links have room in their windows
// (none of their replies waits for them), each reply taking at most half of what is left of the
// reserve, so that one peer's reply never leaves the others none; while more than the reserve
// waits, it answers no one. Any thread may add, release and read.
class CLinkTotal {
 public:
  explicit CLinkTotal(uint64_t nBound) : m_nBound(nBound) {}
  CLinkTotal(const CLinkTotal&) = delete;
  CLinkTotal& operator=(const CLinkTotal&) = delete;

  uint64_t GetBound() const { return m_nBound; }
  uint64_t GetBytes() const { return m_nBytes.load(); }
  bool IsOverBound() const { return m_nBytes.load() > m_nBound; }
  bool IsOverReserve() const { return m_nBytes.load() > 2 * m_nBound; }
  // What is left of the reserve: 0 past it.
  uint64_t GetReserveRoom() const {
    const uint64_t nBytes = m_nBytes.load();
    return nBytes < 2 * m_nBound ? 2 * m_nBound - nBytes : 0;
  }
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
// flight on a slow or bloated cable wait as much as those still queued. Where the peer answers
// keep-alives, it took no more than what lies before the oldest it has not answered: its system
// may acknowledge megabytes its reader comes to minutes later.
//
// Whoever sends the peer what it may do without (a view's changes, a File Server reply from the
// reserve) keeps no more than the link's window waiting: kWindowBytes, or what the link carries at
// its rate in two of the writer's looks (so that the looks do not pace a fast link) or in four of
// its quickest round trips (a long path still carries it at its rate), whichever is largest, at
// most half the bound. No longer: what a link showed it carries is what it carried on its own, and
// links that share a cable each show the whole cable, so a window of a longer time would trust each
// of them with that time of the whole cable; when the cable then slows, all of it waits in the
// cable's queue ahead of the latest standings.
//
// The rate is what the peer acknowledged over the latest stretch of time the link had bytes
// outstanding (the system's own count of busy time, where it keeps one), its latest kRateBusyMillis
// at most, once the stretch tells anything (half a least window's worth taken, or kRateBusyMillis
// busy), unless less waited throughout it than half the window (half a least window at least): such
// a stretch, a few rows at a time each waiting on the peer's delayed acknowledgement, was given
// less than the link carries, and only raises the rate; until then the rate of the stretch before
// stays, unless the link has shown a pace and the stretch ends with everything acknowledged showing
// more: the link carried all it was given in that time, however little that was, so a console whose
// views share a small window and take each piece at once shows it is fast again even though no
// piece is half a least window. Time the link had nothing to carry is no time it took, so a console
// that pauses before its next request keeps the rate its link showed, a few bytes behind a delayed
// acknowledgement do not stand for its pace, and a link that slows, stops or is fast again shows it
// within a stretch. Nothing but acknowledgements moves it; no rate is forecast, so no link waits
// for one. A link that keeps up has a window far larger than any change; a slow or shared one has
// some tens of kilobytes, so that what queues for it in a cable is a second or so.
//
// Whoever holds back what the window has no room for asks to be told when it has (WatchRoom):
// the link's writer looks every kRoomLookMillis while a watch waits, and every release looks
// too, so the wait ends with the acknowledgements that open the window, not at a later tick.
//
// A File Server reply is one frame and goes whole once the link has begun to hand it to its
// socket; until then it is one more thing that shares the window, not the queue ahead of the
// rest: the room that holders see counts it only from then on (the peer's probe tells how much of
// the replies charged is begun), and the link's writer begins a reply once the holders hold
// nothing more (or a while later, CSocketPair). So a console's views are sent the latest state of what they hold
// between its replies, not after all of them.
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
  // The least window: what any link is trusted with before it has shown more.
  static constexpr uint64_t kWindowBytes = 16u << 10;
  // The latest busy time the rate is taken over.
  static constexpr int64_t kRateBusyMillis = 250;
  // How often the link's writer looks for room while a watch waits.
  static constexpr int64_t kRoomLookMillis = 5;

  // What the link's socket holds that the peer has not taken beyond what is still charged (less
  // than nothing while the peer has taken part of a batch the link still charges, as it sends
  // it), what it has taken in all, the link's quickest round trip so far (microseconds; 0 when
  // not known), and for how long in all the socket had bytes the peer had not acknowledged
  // (microseconds; -1 when the system does not say, and the backlog counts the time between its
  // own looks that found bytes waiting). A link that has none counts only its queue, and what
  // leaves it as taken.
  struct SPeerProgress {
    int64_t nInSocket = 0;
    uint64_t nTaken = 0;
    int64_t nQuickestMicros = 0;
    int64_t nBusyMicros = -1;
    // Of the File Server replies still charged, the bytes of those the link has begun to send.
    uint64_t nFileBegun = 0;
    // Whether the peer is shown to be behind with what its system took (nTaken then counts what
    // it read): it had more than it took, so the link was given what it carries.
    bool bReaderBehind = false;
  };
  using PeerProbe = std::function<SPeerProgress()>;
  // Set by the link once its socket is there; the probe is called under the backlog's lock from
  // any thread until Close, which ends every call before it returns (so the link may then close
  // its socket).
  void SetPeerProbe(PeerProbe probe);

  // What waits for the peer: the queue and what the socket holds unacknowledged.
  uint64_t GetWaitingBytes() const;
  // Whether the peer has taken what waited, down to what a socket holds unsent.
  bool IsDrained() const { return GetWaitingBytes() <= kDrainedBytes; }
  // The window (above), and what of it is free now: 0 while the window is full. A link that has
  // ended has no room. File Server replies the link has not begun to send take none of it.
  uint64_t GetWindow() const;
  uint64_t GetRoom() const;
  bool IsWindowOpen() const { return GetRoom() > 0; }
  // The rate the window follows (bytes a second, 0 until the peer has acknowledged anything
  // while bytes were outstanding).
  double GetRate() const;

  // Told once, from any thread and outside the backlog's locks, when the window has room for
  // half of itself (or the link ends); it asks again if it still holds something back.
  class CRoomWatch {
   public:
    virtual ~CRoomWatch() = default;
    virtual void OnRoom() = 0;
  };
  // From any thread; a watch already waiting is not added again, so a link keeps at most one
  // per watcher.
  void WatchRoom(const std::shared_ptr<CRoomWatch>& pWatch);
  bool IsRoomWatched() const { return m_bWatched.load(); }
  // Tells the watches when the window has room; the link's writer calls it at least every
  // kRoomLookMillis while IsRoomWatched, and every release calls it.
  void CheckRoom();
  // Whoever holds something back for the link (a view's subscription) holds one of these while
  // it does; the holders share the room, each taking its share at a time, so that a console's
  // views take turns in what its link carries rather than one taking all of it.
  class CHolder {
   public:
    explicit CHolder(std::shared_ptr<std::atomic<uint32_t>> pCount) : m_pCount(std::move(pCount)) { m_pCount->fetch_add(1); }
    ~CHolder() { m_pCount->fetch_sub(1); }
    CHolder(const CHolder&) = delete;
    CHolder& operator=(const CHolder&) = delete;

   private:
    std::shared_ptr<std::atomic<uint32_t>> m_pCount;
  };
  std::unique_ptr<CHolder> Hold() { return std::make_unique<CHolder>(m_pHolders); }
  uint32_t GetHolderCount() const { return m_pHolders->load(); }

  // What wakes the link's writer when a watch begins to wait (it then looks every
  // kRoomLookMillis); called under the backlog's lock, until Close.
  void SetRoomWaker(std::function<void()> wake);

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
  uint64_t GetReserveRoom() const { return m_pTotal ? m_pTotal->GetReserveRoom() : 0; }
  uint64_t GetTotalBound() const { return m_pTotal ? m_pTotal->GetBound() : 0; }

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
  // Looks at what waits for the peer now and notes what it has taken and for how long it had
  // bytes outstanding; under m_lookMutex. What waits.
  uint64_t LookLocked() const;
  uint64_t WindowLocked() const;
  // Of what waits (LookLocked's), what takes room in the window: all but the File Server replies
  // not begun.
  uint64_t RoomWaitingLocked(uint64_t nWaiting) const;
  double RateLocked() const;
  // Whether the looks of the stretch under way tell what the link carries, and what they tell.
  bool StretchTellsLocked() const;
  // bRaise: the rate it surely shows, for a stretch that only raises the rate.
  double StretchRateLocked(bool bRaise = false) const;

  const uint64_t m_nBound;
  const uint64_t m_nCeiling;
  const std::shared_ptr<CLinkTotal> m_pTotal;
  std::atomic<uint64_t> m_nBytes{0};
  std::atomic<uint64_t> m_nFileBytes{0};
  std::atomic<uint32_t> m_nRequests{0};
  std::atomic<uint64_t> m_nRequestBytes{0};
  std::atomic<uint64_t> m_nWakes{0};
  std::atomic<bool> m_bClosed{false};
  std::atomic<bool> m_bWatched{false};
  const std::shared_ptr<std::atomic<uint32_t>> m_pHolders = std::make_shared<std::atomic<uint32_t>>(0);
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // The looks, under their own lock so that they follow the order of the charges and releases.
  mutable std::mutex m_lookMutex;
  PeerProbe m_probe;
  std::function<void()> m_roomWaker;
  std::vector<std::shared_ptr<CRoomWatch>> m_watches;
  uint64_t m_nReleased = 0;  // in all, of what waited in the queue
  mutable int64_t m_nQuickestMicros = 0;
  mutable uint64_t m_nFileBegun = 0;  // as the last look found it
  // The backlog's own count of busy time, for a peer whose system keeps none: the time from a
  // look that found bytes waiting to the next look.
  mutable int64_t m_nOwnBusyMicros = 0;
  mutable int64_t m_nLastLookMillis = -1;
  // The busy count's tick: the least step the system's count was seen to take (until one is seen,
  // the longest tick systems commonly use), or the backlog's own count's millisecond.
  static constexpr int64_t kOwnTickMicros = 1000;
  mutable int64_t m_nTickMicros = 10000;
  mutable int64_t m_nLastBusyMicros = -1;
  mutable uint64_t m_nLastWaiting = 0;
  // What the peer had taken and the busy time at the looks of the stretch under way, its latest
  // kRateBusyMillis of busy time, oldest first, one at most every kSampleMillis, at most
  // kMaxLooks of them, and the last one before them; whether a stretch is under way, and the rate
  // the latest stretch that told anything showed (bytes a second).
  static constexpr int64_t kSampleMillis = 5;
  static constexpr size_t kMaxLooks = 128;
  struct SLook {
    int64_t nMillis;
    uint64_t nTaken;
    int64_t nBusyMicros;
    bool bFull;  // whether the link was given what it carries then
  };
  mutable std::deque<SLook> m_looks;
  mutable bool m_bBusy = false;
  mutable double m_dRate = 0;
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
  // Whether it holds a File Server reply waiting to be sent on that backlog.
  bool IsFileReplyOn(const CLinkBacklog* pBacklog) const {
    return IsOn(pBacklog) && m_charge == CLinkBacklog::ECharge::kFileReply;
  }
  // Whether it holds bytes waiting to be sent on that backlog (a reply, not a request).
  bool IsSendOn(const CLinkBacklog* pBacklog) const {
    return IsOn(pBacklog) && m_charge != CLinkBacklog::ECharge::kFileRequest;
  }

 private:
  std::shared_ptr<CLinkBacklog> m_pBacklog;
  uint64_t m_nBytes = 0;
  CLinkBacklog::ECharge m_charge = CLinkBacklog::ECharge::kQueued;
};
