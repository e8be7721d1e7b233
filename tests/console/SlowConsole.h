#pragma once
// A console on a poor network, as a test or a benchmark makes it: its socket takes little at a
// time (a small receive buffer) and it reads at a fixed rate on a thread of its own, answering
// the server's keep-alives as a console's link does. It subscribes to the Result Manager, opens
// views and keeps each in the client view model (raw cells), so that its tables can be compared
// with what a fresh open shows.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/LinkProtocol.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "platform/TcpSocket.h"
#include "console/ConsoleTable.h"
#include "views/client/ZBView.h"
#include "views/client/ZBViewObserver.h"

namespace console {

// Follows one view's laps column as a console shows it: when each rider's laps (by the rider's
// number) took each value, as the change that brought it was received (not as the console was
// through with it: a console's own work is not the server's), and how many changes brought the
// laps of more than one rider at once.
// A console sent every change as it comes sees one rider's lap per passing, each in a change of
// its own; one sent the latest state of what changed after a while (the rows a view held for
// it) sees several riders' laps in one. Used on the thread that makes the console's messages,
// under its lock.
class CLapFollower : public CZBViewObserver {
 public:
  using Clock = std::chrono::steady_clock;

  void OnRowsChanged(int nKind, CZBView* pView) override {
    const int nNumber = pView->FindColumnIndex("lgHeader_No");
    const int nLaps = pView->FindColumnIndex("lgHeader_Laps");
    if (nNumber < 0 || nLaps < 0) return;
    const Clock::time_point now = m_received;
    int nChanged = 0;
    const auto look = [&](const CZBViewRow* pRow) {
      std::string& strShown = m_shown[pView->GetCellText(pRow, nNumber)];
      const std::string strLaps = pView->GetCellText(pRow, nLaps);
      if (strLaps == strShown) return;
      strShown = strLaps;
      ++nChanged;
      m_arrived.emplace(pView->GetCellText(pRow, nNumber) + "/" + strLaps, now);
    };
    if (nKind == 0) {
      for (const auto& entry : pView->GetRowMap()) look(entry.second);
    } else {
      for (const CZBViewRow* pRow : pView->GetChanged()) look(pRow);
    }
    // The fewest laps any rider shows, and when the view first showed every rider with so many.
    int nFewest = INT32_MAX;
    for (const auto& entry : m_shown) nFewest = std::min(nFewest, entry.second.empty() ? -1 : std::atoi(entry.second.c_str()));
    if (!m_shown.empty()) m_allAt.emplace(nFewest, now);
    // The first complete set is the table as it was opened.
    if (!m_bOpened) {
      m_bOpened = true;
      m_arrived.clear();
      m_allAt.clear();
      return;
    }
    if (nChanged > 1) m_merged.push_back(now);
  }

  // The change about to be applied was received then.
  void SetReceived(Clock::time_point received) { m_received = received; }
  // When the rider of that number was first shown with that many laps; false when never.
  bool ArrivedAt(int nRider, int nLaps, Clock::time_point& at) const {
    const auto it = m_arrived.find(std::to_string(nRider) + "/" + std::to_string(nLaps));
    if (it == m_arrived.end()) return false;
    at = it->second;
    return true;
  }
  // Changes, after the opening set, that brought more than one rider's laps; those received
  // after the time given.
  int GetMergedChanges() const { return static_cast<int>(m_merged.size()); }
  const std::vector<Clock::time_point>& GetMergedTimes() const { return m_merged; }
  int GetMergedChangesAfter(Clock::time_point after) const {
    return static_cast<int>(std::count_if(m_merged.begin(), m_merged.end(), [&](Clock::time_point t) { return t > after; }));
  }
  // When the view first showed every rider with at least that many laps; false when never.
  bool AllShownAt(int nLaps, Clock::time_point& at) const {
    const auto it = m_allAt.lower_bound(nLaps);
    if (it == m_allAt.end()) return false;
    at = it->second;
    for (auto later = it; later != m_allAt.end(); ++later) at = std::min(at, later->second);
    return true;
  }
  // Every rider's lap as it first arrived: (laps, when), for changes that came late.
  template <class F>
  void ForEachArrival(F f) const {
    for (const auto& [strKey, at] : m_arrived) f(std::atoi(strKey.substr(strKey.find('/') + 1).c_str()), at);
  }

 private:
  bool m_bOpened = false;
  Clock::time_point m_received;
  std::map<std::string, std::string> m_shown;
  std::map<std::string, Clock::time_point> m_arrived;
  std::map<int, Clock::time_point> m_allAt;  // first time only: emplace keeps it
  std::vector<Clock::time_point> m_merged;
};

class CSlowConsole {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint16_t kResultManager = 5;
  static constexpr uint16_t kFileServer = 1;
  static constexpr uint16_t kModule = 0x30;
  static constexpr uint32_t kResultProtocol = 0x01010000;

  // Reads at most nBytesPerSecond (0: as fast as bytes come) through a receive buffer of
  // nReceiveBuffer bytes (0: the system's).
  CSlowConsole(int64_t nComputerId, uint32_t nProcessId, uint64_t nBytesPerSecond, int nReceiveBuffer)
      : m_nComputerId(nComputerId), m_nProcessId(nProcessId), m_nRate(nBytesPerSecond), m_nReceiveBuffer(nReceiveBuffer) {}
  ~CSlowConsole() {
    m_bStop = true;
    m_peer.Socket().Shutdown();
    if (m_reader.joinable()) m_reader.join();
  }
  CSlowConsole(const CSlowConsole&) = delete;
  CSlowConsole& operator=(const CSlowConsole&) = delete;

  // Connects and shakes hands on the calling thread (whose network namespace the socket keeps),
  // then starts reading.
  bool Link(uint32_t nAddress, uint16_t nPort) {
    platform::CTcpSocket& socket = m_peer.Socket();
    if (!socket.Create()) return false;
    // Beyond the system's ceiling for users where the test may (a large buffer is a case of its own).
    if (m_nReceiveBuffer > 0 &&
        setsockopt(socket.GetHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &m_nReceiveBuffer, sizeof m_nReceiveBuffer) != 0)
      setsockopt(socket.GetHandle(), SOL_SOCKET, SO_RCVBUF, &m_nReceiveBuffer, sizeof m_nReceiveBuffer);
    if (socket.Connect(nAddress, nPort, 10000) != platform::ESocketStatus::kOk) return false;
    if (!m_peer.SendHandshake(linktest::PeerHandshake(m_nComputerId, m_nProcessId, 3)) || !m_peer.ReadHandshake(m_server))
      return false;
    m_bLinked = true;
    m_reader = std::thread([this] { ReadMain(); });
    return true;
  }

  bool Subscribe(std::chrono::milliseconds limit) {
    CMessage request(MSG_SUBSCRIBE, CModuleAddress(kResultManager, m_server.nProcessId, m_server.nComputerId));
    request.WriteUInt(1).WriteUInt(kResultProtocol);
    return Send(request) && WaitFor([this] { return m_bSubscribed.load(); }, limit);
  }

  bool Open(uint32_t nHandle, const std::string& strName, const CParameters& params) {
    auto pView = std::make_unique<CZBView>(strName, nHandle, false, false, true, params);
    CMessage request(MSG_VIEW_OPEN, CModuleAddress(kResultManager, m_server.nProcessId, m_server.nComputerId));
    pView->WriteOpenRequest(request);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_views[nHandle] = std::move(pView);
    }
    return Send(request);
  }
  // Any other request to a module of the server; its reply, if any, is only counted.
  bool Request(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write) {
    CMessage request(nId, CModuleAddress(nModule, m_server.nProcessId, m_server.nComputerId));
    write(request);
    return Send(request);
  }

  // Once the view has its definition and its first complete set.
  bool WaitReady(uint32_t nHandle, std::chrono::milliseconds limit) {
    return WaitFor([&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_views.find(nHandle);
      return it != m_views.end() && it->second->HasDefinition() && !it->second->IsAwaitingRows();
    }, limit);
  }

  // From now on follows the laps of the view of that handle (opened already).
  bool FollowLaps(uint32_t nHandle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_views.find(nHandle);
    if (it == m_views.end()) return false;
    m_laps[nHandle] = std::make_unique<CLapFollower>();
    it->second->AddObserver(m_laps[nHandle].get());
    return true;
  }
  // Reads what the follower of the view of that handle learnt, under the console's lock.
  template <class F>
  auto Laps(uint32_t nHandle, F read) {
    std::lock_guard<std::mutex> lock(m_mutex);
    static const CLapFollower none;
    const auto it = m_laps.find(nHandle);
    return read(it == m_laps.end() ? none : *it->second);
  }

  std::string Table(uint32_t nHandle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_views.find(nHandle);
    return it == m_views.end() ? std::string() : TableText(*it->second);
  }
  // The texts of the view's cells in the column with that language key, with the number of
  // rows that show each.
  std::map<std::string, int> Shown(uint32_t nHandle, const std::string& strColumnKey) {
    std::map<std::string, int> shown;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_views.find(nHandle);
    if (it == m_views.end()) return shown;
    const int nColumn = it->second->FindColumnIndex(strColumnKey);
    for (const auto& entry : it->second->GetRowMap())
      if (nColumn >= 0) ++shown[it->second->GetCellText(entry.second, nColumn)];
    return shown;
  }
  // Polls until the predicate holds; false when the time is up first.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // A console made to read at a rate reads at another from now on (0: as fast as bytes come, as
  // one whose network is fast again).
  void SetRate(uint64_t nBytesPerSecond) {
    std::lock_guard<std::mutex> lock(m_rateMutex);
    m_nRate = nBytesPerSecond;
    ++m_nRateChanges;
  }
  // When the File Server's reply to the read of that request id came whole; false when it has
  // not within the time.
  bool WaitFileReply(int32_t nRequestId, std::chrono::milliseconds limit, Clock::time_point& at) {
    return WaitFor([&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_fileReplies.find(nRequestId);
      if (it == m_fileReplies.end()) return false;
      at = it->second;
      return true;
    }, limit);
  }
  // The console kept the server waiting when its reader came back to the socket after this long
  // away and found a quarter of its receive buffer (64 kB at most) unread: the server's sends
  // then waited on its window, and the server rightly takes the link for slow and holds changes
  // back until it has shown its pace again. A loaded machine keeps a console's reader off the CPU
  // so long at times; a quiet one's reader that takes bytes at once never is.
  static constexpr Clock::duration kAway = std::chrono::milliseconds(20);
  static constexpr Clock::duration kHeldAfterWait = std::chrono::seconds(1);
  // Of the changes that brought several riders' laps at once to the view of that handle (received
  // after the time given), when those came that the console asked for by no wait of its own in
  // the second before: the server's holds, not the console's.
  std::vector<Clock::time_point> HeldOfItsOwn(uint32_t nHandle, Clock::time_point after = Clock::time_point()) {
    std::vector<Clock::time_point> merged = Laps(nHandle, [](const CLapFollower& laps) { return laps.GetMergedTimes(); });
    std::lock_guard<std::mutex> lock(m_mutex);
    merged.erase(std::remove_if(merged.begin(), merged.end(), [&](Clock::time_point t) {
                   return t <= after || std::any_of(m_waits.begin(), m_waits.end(), [&](Clock::time_point w) {
                            return w <= t && t - w <= kHeldAfterWait;
                          });
                 }),
                 merged.end());
    return merged;
  }
  // How often the console kept the server waiting, and the longest it was away then.
  size_t GetWaits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits.size();
  }
  Clock::duration GetLongestWait() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_longestWait;
  }
  bool IsLinked() const { return m_bLinked.load(); }
  uint64_t GetBytes() const { return m_nBytes.load(); }
  // The largest message read, in payload bytes.
  uint32_t GetLargestMessage() const { return m_nLargest.load(); }
  // View messages that did not decode, with why; empty when every one did.
  std::string Errors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strErrors;
  }

 private:
  bool Send(CMessage& message) {
    message.SetSource(CModuleAddress(kModule, m_nProcessId, m_nComputerId));
    std::lock_guard<std::mutex> lock(m_sendMutex);
    message.m_nInnerId = ++m_nInnerId;
    return m_peer.SendFrame(message);
  }

  // Reads at once: one thread takes the bytes as they come, another makes them messages, so
  // that what a message costs the console never delays the next one's arrival.
  void ReadAtOnceMain() {
    std::thread parser([this] {
      CLinkFrameReader reader(1u << 30);
      std::vector<std::unique_ptr<CMessage>> messages;
      for (;;) {
        std::pair<Clock::time_point, std::vector<uint8_t>> chunk;
        {
          std::unique_lock<std::mutex> lock(m_chunkMutex);
          m_chunkCv.wait(lock, [this] { return !m_chunks.empty() || m_bReadDone; });
          if (m_chunks.empty()) break;
          chunk = std::move(m_chunks.front());
          m_chunks.pop_front();
        }
        reader.Feed(chunk.second.data(), chunk.second.size(), messages);
        for (std::unique_ptr<CMessage>& p : messages) {
          if (p->GetLength() > m_nLargest.load()) m_nLargest = p->GetLength();
          Handle(*p, chunk.first);
        }
        messages.clear();
        if (reader.IsFailed()) break;
      }
    });
    std::vector<uint8_t> buffer(256 * 1024);
    Clock::time_point left = Clock::now();
    while (!m_bStop.load()) {
      size_t n = 0;
      NoteWait(left);
      const platform::ESocketStatus status = m_peer.Socket().Receive(buffer.data(), buffer.size(), n, 100);
      left = Clock::now();
      if (status == platform::ESocketStatus::kTimeout) continue;
      if (status != platform::ESocketStatus::kOk) break;
      const Clock::time_point received = Clock::now();
      m_nBytes += n;
      std::lock_guard<std::mutex> lock(m_chunkMutex);
      m_chunks.emplace_back(received, std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)));
      m_chunkCv.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(m_chunkMutex);
      m_bReadDone = true;
      m_chunkCv.notify_one();
    }
    parser.join();
    m_bLinked = false;
  }

  void ReadMain() {
    uint64_t nFirstRate = 0;
    {
      std::lock_guard<std::mutex> lock(m_rateMutex);
      nFirstRate = m_nRate;
    }
    if (!nFirstRate) return ReadAtOnceMain();
    // Small reads, so that the rate holds within a fraction of a second.
    const size_t nChunk = std::max<size_t>(512, std::min<size_t>(16384, nFirstRate / 20));
    std::vector<uint8_t> buffer(nChunk);
    CLinkFrameReader reader(1u << 30);
    std::vector<std::unique_ptr<CMessage>> messages;
    Clock::time_point start = Clock::now();
    uint64_t nTaken = 0;
    uint64_t nRateChanges = 0;
    Clock::time_point left = Clock::now();
    while (!m_bStop.load()) {
      uint64_t nRate = 0;
      {
        // A new rate counts from now on.
        std::lock_guard<std::mutex> lock(m_rateMutex);
        nRate = m_nRate;
        if (m_nRateChanges != nRateChanges) {
          nRateChanges = m_nRateChanges;
          start = Clock::now();
          nTaken = 0;
        }
      }
      Clock::time_point due = nRate ? start + std::chrono::microseconds(nTaken * 1000000 / nRate) : Clock::now();
      // A slow link stores up nothing while nothing comes: after a wait the console reads on at
      // its rate, not a burst of what it could have read meanwhile.
      const Clock::duration oneRead = nRate ? std::chrono::microseconds(nChunk * 1000000 / nRate) : Clock::duration();
      if (nRate && Clock::now() - due > oneRead) {
        start = Clock::now() - oneRead;
        nTaken = 0;
        due = start;
      }
      if (Clock::now() < due) {
        std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(50)));
        continue;
      }
      size_t n = 0;
      NoteWait(left);
      const platform::ESocketStatus status = m_peer.Socket().Receive(buffer.data(), buffer.size(), n, 100);
      left = Clock::now();
      if (status == platform::ESocketStatus::kTimeout) continue;
      if (status != platform::ESocketStatus::kOk) break;
      const Clock::time_point received = Clock::now();
      nTaken += n;
      m_nBytes += n;
      reader.Feed(buffer.data(), n, messages);
      // A console's link answers a keep-alive as it reads it, while the console's own work goes
      // on with what came before it.
      for (const std::unique_ptr<CMessage>& p : messages) AnswerKeepAlive(*p);
      for (std::unique_ptr<CMessage>& p : messages) {
        if (p->GetLength() > m_nLargest.load()) m_nLargest = p->GetLength();
        Handle(*p, received);
      }
      messages.clear();
      if (reader.IsFailed()) break;
    }
    m_bLinked = false;
  }

  // Before each read: whether the reader, away since it left the socket, kept the server waiting.
  void NoteWait(Clock::time_point left) {
    const Clock::time_point back = Clock::now();
    if (back - left < kAway) return;
    const int fd = m_peer.Socket().GetHandle();
    int nUnread = 0, nBuffer = 0;
    socklen_t nLength = sizeof nBuffer;
    if (ioctl(fd, FIONREAD, &nUnread) != 0 || getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nBuffer, &nLength) != 0) return;
    if (nUnread < std::min(64 << 10, nBuffer / 4)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waits.push_back(back);
    m_longestWait = std::max(m_longestWait, back - left);
  }

  void AnswerKeepAlive(const CMessage& message) {
    if (message.m_nId != MSG_LINK_KEEPALIVE || message.m_From.nModuleId != 0 || message.GetLength() == 0) return;
    CMessage answer(MSG_LINK_KEEPALIVE, CModuleAddress(0, m_server.nProcessId, m_server.nComputerId));
    answer.SetSource(CModuleAddress(0, m_nProcessId, m_nComputerId));
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_peer.SendFrame(answer);
  }

  void Handle(CMessage& message, Clock::time_point received) {
    message.Rewind();
    if (message.m_nId == MSG_LINK_KEEPALIVE && message.m_From.nModuleId == 0) return;
    if (message.m_nId == MSG_SUBSCRIBE && message.m_From.nModuleId == kResultManager) {
      m_bSubscribed = true;
      return;
    }
    if (message.m_nId == MSG_FILE_READ && message.m_From.nModuleId == kFileServer) {
      const int32_t nRequestId = message.GetInt();
      std::lock_guard<std::mutex> lock(m_mutex);
      m_fileReplies.emplace(nRequestId, received);
      return;
    }
    if (message.m_nId < MSG_VIEW_OPEN || message.m_nId > MSG_VIEW_ROWS_REMOVED || message.m_nId == MSG_VIEW_CLOSE) return;
    const uint32_t nHandle = message.GetUInt();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_views.find(nHandle);
    if (it == m_views.end() || message.IsFailed()) return;
    if (const auto laps = m_laps.find(nHandle); laps != m_laps.end()) laps->second->SetReceived(received);
    if (!it->second->Apply(message.m_nId, message))
      m_strErrors += "view " + std::to_string(nHandle) + ": " + it->second->GetLastError() + "\n";
  }

  const int64_t m_nComputerId;
  const uint32_t m_nProcessId;
  std::mutex m_rateMutex;
  uint64_t m_nRate;  // 0 at once; made 0, it stays on the paced loop
  uint64_t m_nRateChanges = 0;
  const int m_nReceiveBuffer;
  linktest::CRawPeer m_peer;
  CLinkHandshake m_server;
  std::mutex m_sendMutex;
  int64_t m_nInnerId = 0;
  std::mutex m_mutex;  // the views and errors, between the reader and the test
  // Declared first: the views tell their observers as they go.
  std::map<uint32_t, std::unique_ptr<CLapFollower>> m_laps;
  std::map<uint32_t, std::unique_ptr<CZBView>> m_views;
  std::string m_strErrors;
  std::map<int32_t, Clock::time_point> m_fileReplies;
  std::vector<Clock::time_point> m_waits;  // when the console came back from keeping the server waiting
  Clock::duration m_longestWait{};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bLinked{false};
  std::atomic<bool> m_bSubscribed{false};
  std::atomic<uint64_t> m_nBytes{0};
  std::atomic<uint32_t> m_nLargest{0};
  std::mutex m_chunkMutex;
  std::condition_variable m_chunkCv;
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> m_chunks;
  bool m_bReadDone = false;
  std::thread m_reader;
};

}  // namespace console
