#pragma once
// A poor network for a test: two network namespaces of the test's own, the server's side and the
// peer's side, joined by a veth cable whose traffic is shaped by tc (a rate through tbf, a delay
// through netem where the kernel has it) and which can be cut and restored, by hand or on a
// schedule. The server runs inside its namespace (ServerCommand); a test makes its peer's sockets
// inside the peer's (InPeer), where they stay for their whole life.
//
// Making namespaces needs the right to administer the network (root in the sandbox). Where the
// test may not, WhyNot says why and the test skips with that reason. Everything the cable made
// goes with it: deleting a namespace deletes its end of the cable and whatever was shaped on it.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace apptest {

struct SCableShape {
  uint32_t nRateKbit = 1000;         // each way; 0 leaves the rate open
  uint32_t nDelayMs = 250;           // each way, where netem exists; 0 for none
  uint32_t nQueueBytes = 64 * 1024;  // what the shaper holds before it drops, as a router's queue
};

class CShapedCable {
 public:

  // The server's and the peer's address on the cable (host order): 10.99.0.1 and 10.99.0.2 in
  // every cable, since each cable's namespaces are its own.
  static constexpr uint32_t kServerAddress = 0x0A630001u;
  static constexpr uint32_t kPeerAddress = 0x0A630002u;
  static const char* ServerAddressText() { return "10.99.0.1"; }
  static const char* PeerAddressText() { return "10.99.0.2"; }

  // Why no cable can be made here, or empty when one can: tried once per test program.
  static const std::string& WhyNot() {
    static const std::string strWhy = [] {
      if (geteuid() != 0) return std::string("network namespaces need root");
      if (access(kIp, X_OK) != 0) return std::string("no ") + kIp + " (iproute2)";
      const std::string strName = "vlprobe" + std::to_string(getpid());
      if (Run({"netns", "add", strName}) != 0) return std::string("ip netns add is refused here");
      const bool bShape = Run({"-n", strName, "link", "set", "lo", "up"}) == 0 &&
                          RunTc(strName, {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "1mbit", "burst", "16kb",
                                          "latency", "400ms"}) == 0;
      Run({"netns", "del", strName});
      return bShape ? std::string() : std::string("tc tbf is not in this kernel");
    }();
    return strWhy;
  }

  explicit CShapedCable(const SCableShape& shape = SCableShape()) : m_shape(shape) {
    static std::atomic<int> s_nCount{0};
    const std::string strTag = std::to_string(getpid()) + "x" + std::to_string(s_nCount++);
    m_strServer = "vls" + strTag;
    m_strPeer = "vlp" + strTag;
    m_bReady = WhyNot().empty() && Make();
  }
  ~CShapedCable() {
    StopDrops();
    for (int fd : {m_fdPeer, m_fdServer})
      if (fd >= 0) close(fd);
    Run({"netns", "del", m_strServer});
    Run({"netns", "del", m_strPeer});
  }
  CShapedCable(const CShapedCable&) = delete;
  CShapedCable& operator=(const CShapedCable&) = delete;

  bool IsReady() const { return m_bReady; }
  // Whether the delay is on the cable: netem is missing from some kernels, and then a test
  // whose point is the delay has its peer wait before it answers instead.
  bool HasDelay() const { return m_bDelay; }
  const std::string& ServerNamespace() const { return m_strServer; }
  const std::string& PeerNamespace() const { return m_strPeer; }

  // The program with its arguments run inside the server's namespace: the program to start and
  // the arguments to give it (CProgramRun's order).
  std::pair<std::string, std::vector<std::string>> ServerCommand(const std::string& strProgram,
                                                                 const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{"netns", "exec", m_strServer, strProgram};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return {kIp, all};
  }

  // Runs the function on a thread of its own inside the peer's (or the server's) namespace and
  // returns what it returns. Sockets made there belong to that namespace for good, whichever
  // thread uses them later.
  template <class F>
  auto InPeer(F fn) -> decltype(fn()) {
    return InNamespace(m_fdPeer, std::move(fn));
  }
  template <class F>
  auto InServer(F fn) -> decltype(fn()) {
    return InNamespace(m_fdServer, std::move(fn));
  }

  // Shapes both ways to another rate (kbit/s), the queue as it was: a cable that slows down or
  // is fast again while connections go on.
  bool SetRate(uint32_t nRateKbit) {
    m_shape.nRateKbit = nRateKbit;
    for (const auto& [strNamespace, strDevice] : {std::pair<std::string, std::string>{m_strServer, "vs"}, {m_strPeer, "vp"}}) {
      std::vector<std::string> tbf{"qdisc", "change", "dev", strDevice};
      if (m_bDelay) tbf.insert(tbf.end(), {"parent", "1:1", "handle", "10:"});
      else tbf.push_back("root");
      tbf.insert(tbf.end(), {"tbf", "rate", std::to_string(nRateKbit) + "kbit", "burst", "8kb", "limit",
                             std::to_string(m_shape.nQueueBytes)});
      if (RunTc(strNamespace, tbf) != 0) return false;
    }
    return true;
  }

  // Cuts the cable or joins it again (the peer's end goes down: the server's end loses its
  // carrier, and what either side sends meanwhile is lost, as on a Wi-Fi drop). Connections live
  // on through a short cut, as TCP retries.
  bool SetConnected(bool bConnected) {
    return Run({"-n", m_strPeer, "link", "set", "dev", "vp", bConnected ? "up" : "down"}) == 0;
  }

  // Loses on the way what either side sends, or carries it again, while both ends keep their
  // carrier: a Wi-Fi drop beyond the server's own network. The server's system learns of it only
  // from the acknowledgements that do not come and sends again as its retransmission timer says
  // (where an end goes down, SetConnected, the system sees its own sends fail and tries again
  // every half second). Address lookups still cross, as a router on the way would answer them.
  // False where the system cannot lose on the way; a cable that carries is made ready to.
  bool SetCarrying(bool bCarrying) {
    const std::string strPeer = m_strPeer;
    // What is lost is handed to a device that is never up, at the peer's end of the cable.
    const auto Lose = [&](const char* pszWay, bool bLose) {
      return bLose ? RunTc(strPeer, {"filter", "add", "dev", "vp", pszWay, "protocol", "ip", "pref", "7", "u32", "match",
                                     "u32", "0", "0", "action", "mirred", "egress", "redirect", "dev", "vx"}) == 0
                   : RunTc(strPeer, {"filter", "del", "dev", "vp", pszWay, "pref", "7"}) == 0;
    };
    if (!m_bLossReady) {
      if (Run({"-n", strPeer, "link", "add", "vx", "type", "ifb"}) != 0 ||
          RunTc(strPeer, {"qdisc", "add", "dev", "vp", "clsact"}) != 0 || !Lose("egress", true) || !Lose("egress", false))
        return false;
      m_bLossReady = true;
    }
    if (bCarrying == !m_bLosing) return true;
    m_bLosing = !bCarrying;
    return Lose("ingress", m_bLosing) && Lose("egress", m_bLosing);
  }

  // Cuts the cable for `down` after every `up` it was joined, on a thread of its own, until
  // StopDrops or the end of the cable; the cable is joined when it stops.
  void StartDrops(std::chrono::milliseconds up, std::chrono::milliseconds down) {
    StopDrops();
    m_bDropping = true;
    m_dropThread = std::thread([this, up, down] {
      std::unique_lock<std::mutex> lock(m_dropMutex);
      for (;;) {
        if (m_dropCv.wait_for(lock, up, [&] { return !m_bDropping; })) break;
        SetConnected(false);
        ++m_nDrops;
        const bool bStop = m_dropCv.wait_for(lock, down, [&] { return !m_bDropping; });
        SetConnected(true);
        if (bStop) break;
      }
    });
  }
  void StopDrops() {
    {
      std::lock_guard<std::mutex> lock(m_dropMutex);
      m_bDropping = false;
    }
    m_dropCv.notify_all();
    if (m_dropThread.joinable()) m_dropThread.join();
  }
  int DropCount() const { return m_nDrops.load(); }

 private:
  static constexpr const char* kIp = "/usr/sbin/ip";

  // Runs ip with the arguments, its output discarded; its exit code.
  static int Run(const std::vector<std::string>& arguments, const char* pszProgram = kIp) {
    // Made before the fork: the child of a process with threads may not allocate, since another
    // thread may have held the allocator's lock at the fork, and the child would wait on it for ever.
    std::vector<char*> argv{const_cast<char*>(pszProgram)};
    for (const std::string& s : arguments) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      const int fd = open("/dev/null", O_WRONLY);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(pszProgram, argv.data());
      _exit(127);
    }
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }
  static int RunTc(const std::string& strNamespace, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"netns", "exec", strNamespace, "/usr/sbin/tc"});
    return Run(arguments);
  }

  bool Shape(const std::string& strNamespace, const std::string& strDevice) {
    // netem delays and hands on to tbf, which sets the rate; without netem the rate alone.
    std::vector<std::string> parent{"root"};
    if (m_shape.nDelayMs > 0 &&
        RunTc(strNamespace, {"qdisc", "add", "dev", strDevice, "root", "handle", "1:", "netem", "delay",
                             std::to_string(m_shape.nDelayMs) + "ms", "limit", "100000"}) == 0) {
      m_bDelay = true;
      parent = {"parent", "1:1", "handle", "10:"};
    }
    if (m_shape.nRateKbit == 0) return true;
    std::vector<std::string> tbf{"qdisc", "add", "dev", strDevice};
    tbf.insert(tbf.end(), parent.begin(), parent.end());
    // The burst lets a few full frames go at once, as a real link's does; the limit is the
    // queue a router or access point keeps before it drops.
    tbf.insert(tbf.end(), {"tbf", "rate", std::to_string(m_shape.nRateKbit) + "kbit", "burst", "8kb", "limit",
                           std::to_string(m_shape.nQueueBytes)});
    return RunTc(strNamespace, tbf) == 0;
  }

  bool Make() {
    if (Run({"netns", "add", m_strServer}) != 0 || Run({"netns", "add", m_strPeer}) != 0) return false;
    if (Run({"link", "add", "vs", "netns", m_strServer, "type", "veth", "peer", "name", "vp", "netns", m_strPeer}) != 0)
      return false;
    if (Run({"-n", m_strServer, "addr", "add", std::string(ServerAddressText()) + "/24", "dev", "vs"}) != 0 ||
        Run({"-n", m_strPeer, "addr", "add", std::string(PeerAddressText()) + "/24", "dev", "vp"}) != 0)
      return false;
    for (const std::string& ns : {m_strServer, m_strPeer})
      if (Run({"-n", ns, "link", "set", "lo", "up"}) != 0) return false;
    if (Run({"-n", m_strServer, "link", "set", "vs", "up"}) != 0 || Run({"-n", m_strPeer, "link", "set", "vp", "up"}) != 0)
      return false;
    if (!Shape(m_strServer, "vs") || !Shape(m_strPeer, "vp")) return false;
    m_fdServer = open(("/var/run/netns/" + m_strServer).c_str(), O_RDONLY | O_CLOEXEC);
    m_fdPeer = open(("/var/run/netns/" + m_strPeer).c_str(), O_RDONLY | O_CLOEXEC);
    return m_fdServer >= 0 && m_fdPeer >= 0;
  }

  template <class F>
  static auto InNamespace(int fd, F fn) -> decltype(fn()) {
    // A network namespace belongs to a thread: entering it on a thread of its own leaves the
    // test's other threads where they are.
    std::packaged_task<decltype(fn())()> task([fd, &fn] {
      if (setns(fd, CLONE_NEWNET) != 0) std::perror("setns");
      return fn();
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
  }

  SCableShape m_shape;
  std::string m_strServer;
  std::string m_strPeer;
  int m_fdServer = -1;
  int m_fdPeer = -1;
  bool m_bReady = false;
  bool m_bDelay = false;
  bool m_bLossReady = false;
  bool m_bLosing = false;

  std::mutex m_dropMutex;
  std::condition_variable m_dropCv;
  bool m_bDropping = false;
  std::atomic<int> m_nDrops{0};
  std::thread m_dropThread;
};

}  // namespace apptest
