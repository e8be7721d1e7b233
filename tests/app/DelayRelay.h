#pragma once
// A poor link for a test without netem: a TCP relay in user space on a loopback address. Each
// connection it accepts is joined to a new connection of its own to the target, and the bytes go
// both ways held back as a slow network would hold them: each way has its own one-way delay and
// jitter, changeable at any moment (bytes that arrive after a change go by the new figures), and
// the link can be cut, one way or both. A chunk read at t goes at max(the way's last delivery,
// t + delay + a jitter drawn evenly from [0, jitter]), so a byte stream is never reordered. A way
// may lose a share of what it carries: a chunk lost is sent again after a retransmission time of
// 200-400 ms, as TCP does, and what follows waits behind it. While
// a way is cut nothing goes that way and nothing is lost: the bytes wait, as TCP's
// retransmissions would, and go once the cut ends.
//
// One thread serves every connection of a relay with poll: it sleeps until a socket stirs, a
// chunk is due or a setting changes. What waits per way is bounded (kMaxWaiting): beyond it the
// relay stops reading that way, and the sender's own buffers fill as they would on a congested
// link.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace apptest {

class CDelayRelay {
 public:
  using Clock = std::chrono::steady_clock;
  // Up: from the peer that connected to the relay towards the target; down: back.
  enum EWay { kUp = 0, kDown = 1 };
  static constexpr size_t kMaxWaiting = 4 << 20;

  // Listens at once on the loopback address and port (host order; port 0: the system's
  // choice) and relays each connection to the target address and port.
  CDelayRelay(uint32_t nTargetAddress, uint16_t nTargetPort, uint32_t nListenAddress = INADDR_LOOPBACK,
              uint16_t nListenPort = 0)
      : m_nTargetAddress(nTargetAddress), m_nTargetPort(nTargetPort), m_nAddress(nListenAddress) {
    m_fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fdWake < 0 || m_fdListen < 0) return;
    const int nOn = 1;
    setsockopt(m_fdListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    sockaddr_in address = Address(nListenAddress, nListenPort);
    socklen_t nLength = sizeof address;
    if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fdListen, 16) != 0 ||
        getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
      return;
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~CDelayRelay() {
    Stop();
    for (int fd : {m_fdListen, m_fdWake})
      if (fd >= 0) close(fd);
  }
  CDelayRelay(const CDelayRelay&) = delete;
  CDelayRelay& operator=(const CDelayRelay&) = delete;

  bool IsReady() const { return m_nPort != 0; }
  // Where peers connect (host order).
  uint32_t GetAddress() const { return m_nAddress; }
  uint16_t GetPort() const { return m_nPort; }

  void SetDelay(EWay eWay, std::chrono::microseconds delay, std::chrono::microseconds jitter = {}) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ways[eWay].delay = delay;
    m_ways[eWay].jitter = jitter;
  }
  void SetDelays(std::chrono::microseconds delay, std::chrono::microseconds jitter = {}) {
    SetDelay(kUp, delay, jitter);
    SetDelay(kDown, delay, jitter);
  }
  // The share of chunks (0 to 1) that way loses, each sent again after 200-400 ms.
  void SetLoss(EWay eWay, double dShare) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ways[eWay].dLoss = dShare;
  }
  void SetCut(EWay eWay, bool bCut) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ways[eWay].bCut = bCut;
    }
    Wake();
  }
  void SetCut(bool bCut) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ways[kUp].bCut = m_ways[kDown].bCut = bCut;
    }
    Wake();
  }
  // The same draws of jitter on every run of a test (before the first connection).
  void SetSeed(uint64_t nSeed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_random.seed(nSeed);
  }
  // The relay's own connections come from that loopback address (host order; before the first
  // connection), so that the target tells the peers of several relays apart.
  void SetSourceAddress(uint32_t nAddress) { m_nSourceAddress = nAddress; }

  size_t GetConnections() const { return m_nConnections.load(); }
  // Bytes read that way and not yet delivered, over all connections.
  size_t GetWaiting(EWay eWay) const { return m_nWaiting[eWay].load(); }
  // Bytes delivered that way so far.
  uint64_t GetDelivered(EWay eWay) const { return m_nDelivered[eWay].load(); }

  // Ends every connection (closed at once, what waits dropped) and the thread.
  void Stop() {
    m_bStop = true;
    Wake();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  struct SChunk {
    Clock::time_point due;
    std::vector<uint8_t> bytes;  // empty: the sender closed its side
    size_t nSent = 0;
  };
  // One way of one connection: read from fdFrom, written to fdTo.
  struct SFlow {
    std::deque<SChunk> chunks;
    Clock::time_point lastDue{};
    bool bEnded = false;    // the sender's close was read
    bool bBlocked = false;  // the receiver's socket is full: wait for room
    bool bDone = false;     // the close was passed on
  };
  struct SLink {
    int fd[2] = {-1, -1};  // the peer's connection, the target's
    SFlow flows[2];        // up (peer to target), down
    bool bDead = false;
  };
  struct SWaySettings {
    std::chrono::microseconds delay{0};
    std::chrono::microseconds jitter{0};
    double dLoss = 0;
    bool bCut = false;
  };

  static sockaddr_in Address(uint32_t nAddress, uint16_t nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(nAddress);
    address.sin_port = htons(nPort);
    return address;
  }

  void Wake() {
    if (m_fdWake < 0) return;
    const uint64_t nOne = 1;
    [[maybe_unused]] const ssize_t n = write(m_fdWake, &nOne, sizeof nOne);
  }

  // The target's side of a new connection; -1 when it cannot be had within two seconds.
  int ConnectTarget() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (m_nSourceAddress) {
      const sockaddr_in source = Address(m_nSourceAddress, 0);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        close(fd);
        return -1;
      }
    }
    const sockaddr_in target = Address(m_nTargetAddress, m_nTargetPort);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      pollfd p{fd, POLLOUT, 0};
      int nError = 0;
      socklen_t nLength = sizeof nError;
      if (errno != EINPROGRESS || poll(&p, 1, 2000) != 1 ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0 || nError != 0) {
        close(fd);
        return -1;
      }
    }
    return fd;
  }

  void Accept() {
    for (;;) {
      const int fdPeer = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fdPeer < 0) return;
      const int fdTarget = ConnectTarget();
      if (fdTarget < 0) {
        close(fdPeer);
        continue;
      }
      // Each chunk goes as it is due, not when Nagle lets it.
      const int nOn = 1;
      for (int fd : {fdPeer, fdTarget}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
      SLink& link = m_links.emplace_back();
      link.fd[0] = fdPeer;
      link.fd[1] = fdTarget;
      ++m_nConnections;
    }
  }

  // Reads what the sender of that way has for it.
  void Read(SLink& link, int nWay, Clock::time_point now) {
    SFlow& flow = link.flows[nWay];
    std::vector<uint8_t> buffer(64 * 1024);
    const ssize_t n = recv(link.fd[nWay], buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A reset is passed on as a close: the bytes before it still go.
    if (n <= 0) {
      buffer.clear();
      flow.bEnded = true;
    } else {
      buffer.resize(static_cast<size_t>(n));
    }
    Clock::time_point due;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const SWaySettings& way = m_ways[nWay];
      std::chrono::microseconds extra{0};
      if (way.jitter.count() > 0)
        extra = std::chrono::microseconds(
            std::uniform_int_distribution<int64_t>(0, way.jitter.count())(m_random));
      if (way.dLoss > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < way.dLoss)
        extra += std::chrono::microseconds(std::uniform_int_distribution<int64_t>(200'000, 400'000)(m_random));
      due = std::max(flow.lastDue, now + way.delay + extra);
    }
    flow.lastDue = due;
    m_nWaiting[nWay] += buffer.size();
    flow.chunks.push_back({due, std::move(buffer), 0});
  }

  // Delivers what is due that way; false when the link is to end.
  bool Deliver(SLink& link, int nWay, Clock::time_point now) {
    SFlow& flow = link.flows[nWay];
    const int fdTo = link.fd[1 - nWay];
    while (!flow.chunks.empty() && !flow.bBlocked && flow.chunks.front().due <= now) {
      SChunk& chunk = flow.chunks.front();
      if (chunk.bytes.empty()) {
        shutdown(fdTo, SHUT_WR);
        flow.chunks.pop_front();
        flow.bDone = true;
        continue;
      }
      const ssize_t n = send(fdTo, chunk.bytes.data() + chunk.nSent, chunk.bytes.size() - chunk.nSent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          flow.bBlocked = errno == EAGAIN;
          continue;
        }
        return false;
      }
      chunk.nSent += static_cast<size_t>(n);
      m_nDelivered[nWay] += static_cast<uint64_t>(n);
      m_nWaiting[nWay] -= static_cast<size_t>(n);
      if (chunk.nSent == chunk.bytes.size()) flow.chunks.pop_front();
    }
    return true;
  }

  void Drop(SLink& link) {
    for (int nWay = 0; nWay < 2; ++nWay) {
      for (const SChunk& chunk : link.flows[nWay].chunks) m_nWaiting[nWay] -= chunk.bytes.size() - chunk.nSent;
      link.flows[nWay].chunks.clear();
      if (link.fd[nWay] >= 0) close(link.fd[nWay]);
      link.fd[nWay] = -1;
    }
  }

  void Run() {
    std::vector<pollfd> polls;
    std::vector<SLink*> owners;
    while (!m_bStop) {
      bool bCut[2];
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        bCut[kUp] = m_ways[kUp].bCut;
        bCut[kDown] = m_ways[kDown].bCut;
      }
      Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (SLink& link : m_links) {
        for (int nWay = 0; nWay < 2 && !link.bDead; ++nWay) {
          if (!bCut[nWay] && !Deliver(link, nWay, now)) link.bDead = true;
          const SFlow& flow = link.flows[nWay];
          if (!bCut[nWay] && !flow.bBlocked && !flow.chunks.empty()) next = std::min(next, flow.chunks.front().due);
        }
        // Both closes passed on, or a side gone: the link is over.
        if ((link.flows[0].bDone && link.flows[1].bDone) || link.bDead) {
          Drop(link);
          link.bDead = true;
        }
      }
      m_links.remove_if([](const SLink& link) { return link.bDead; });

      polls.assign({{m_fdWake, POLLIN, 0}, {m_fdListen, POLLIN, 0}});
      owners.assign(2, nullptr);
      for (SLink& link : m_links)
        for (int nSide = 0; nSide < 2; ++nSide) {
          // Side nSide is the sender of way nSide and the receiver of the other way.
          short nEvents = 0;
          const SFlow& sent = link.flows[nSide];
          if (!sent.bEnded && WaitingOf(sent) < kMaxWaiting) nEvents |= POLLIN;
          if (link.flows[1 - nSide].bBlocked) nEvents |= POLLOUT;
          // A socket asked for nothing is left out: its hang-up would wake the loop again and again.
          polls.push_back({nEvents ? link.fd[nSide] : -1, nEvents, 0});
          owners.push_back(&link);
        }
      timespec wait{};
      timespec* pWait = nullptr;
      if (next != Clock::time_point::max()) {
        const auto left = std::max(Clock::duration::zero(), next - Clock::now());
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
        pWait = &wait;
      }
      if (ppoll(polls.data(), polls.size(), pWait, nullptr) < 0 && errno != EINTR) break;
      if (polls[0].revents) {
        uint64_t nCount = 0;
        [[maybe_unused]] const ssize_t n = read(m_fdWake, &nCount, sizeof nCount);
      }
      if (polls[1].revents & POLLIN) Accept();
      now = Clock::now();
      for (size_t i = 2; i < polls.size(); ++i) {
        SLink& link = *owners[i];
        const int nSide = static_cast<int>((i - 2) % 2);
        if (polls[i].revents & POLLOUT) link.flows[1 - nSide].bBlocked = false;
        if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) && (polls[i].events & POLLIN)) Read(link, nSide, now);
      }
    }
    for (SLink& link : m_links) Drop(link);
    m_links.clear();
  }

  static size_t WaitingOf(const SFlow& flow) {
    size_t n = 0;
    for (const SChunk& chunk : flow.chunks) n += chunk.bytes.size() - chunk.nSent;
    return n;
  }

  const uint32_t m_nTargetAddress;
  const uint16_t m_nTargetPort;
  const uint32_t m_nAddress;
  uint16_t m_nPort = 0;
  uint32_t m_nSourceAddress = 0;
  int m_fdListen = -1;
  int m_fdWake = -1;

  std::mutex m_mutex;
  SWaySettings m_ways[2];  // under m_mutex
  std::mt19937_64 m_random{1};  // under m_mutex

  std::list<SLink> m_links;  // on the thread only
  std::atomic<size_t> m_nConnections{0};
  std::atomic<size_t> m_nWaiting[2]{};
  std::atomic<uint64_t> m_nDelivered[2]{};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace apptest
