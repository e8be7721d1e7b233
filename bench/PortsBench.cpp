// Passings from a decoder's write to their records on the Decoder Manager's queue, through a
// TCP/IP port thread, a decoder connected to the listen server and a serial port on a
// pseudo-terminal. Two measures for each:
//  - the latency of one passing, median and 99th percentile;
//  - a bunch: 500 passings written at once, until the last record is posted.
// Each is also given as a ratio to a bare reader on the same kind of line, measured in the same
// run, a round of it after each round of the port: a thread that waits in poll on the line and a wake-up and reads what comes, without
// decoding. The ratio is what the port adds (decoding, records, the post) to the system's own
// hand-off of bytes between two threads; a loop that slept or polled on a timer would show here
// as a fixed extra of about a millisecond per passing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "PortTestSupport.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/SerialThread.h"
#include "decoders/ports/SocketThread.h"
#include "platform/Event.h"
#include "platform/PollSet.h"
#include "platform/PseudoTerminal.h"
#include "platform/SerialPort.h"
#include "platform/WakeUp.h"

namespace {

using namespace porttest;

constexpr int kBunch = 500;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;  // microseconds
}

// Counts what arrives (records from a port, bytes for the bare reader) and signals when the
// count reaches the target.
class CArrivals {
 public:
  void Expect(uint64_t nMore) { m_nTarget.store(m_nSeen.load() + nMore); }
  void Add(uint64_t n) {
    const uint64_t nSeen = m_nSeen.fetch_add(n) + n;
    const uint64_t nTarget = m_nTarget.load();
    if (nSeen >= nTarget && nSeen - n < nTarget) m_done.Set();
  }
  bool Wait() { return m_done.WaitFor(10000); }

 private:
  std::atomic<uint64_t> m_nSeen{0};
  std::atomic<uint64_t> m_nTarget{UINT64_MAX};
  platform::CEvent m_done;
};

class CBenchOwner : public CPortOwner {
 public:
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage && pMessage->m_nId == MSG_DEC_PASS_RECORD) arrivals.Add(1);
  }
  bool GetPortSetting(const std::string&, std::string&) override { return false; }
  bool SetPortSetting(const std::string&, const std::string&) override { return true; }
  std::string GetSerialDevice(uint8_t) const override { return strDevice; }

  CArrivals arrivals;
  std::string strDevice;
};

// The bare reader: one thread in poll on the descriptor and a wake-up, reading what comes.
class CBareReader {
 public:
  explicit CBareReader(int fd) : m_fd(fd), m_thread([this] { Loop(); }) {}
  ~CBareReader() {
    m_bStop.store(true);
    m_wake.Signal();
    m_thread.join();
  }
  CArrivals arrivals;  // bytes

 private:
  void Loop() {
    platform::CPollSet poll;
    uint8_t buffer[8192];
    while (!m_bStop.load()) {
      poll.Clear();
      poll.Add(m_wake.GetHandle(), true, false);
      const size_t iLine = poll.Add(m_fd, true, false);
      if (poll.Wait(-1) < 0) return;
      if (!poll.IsReady(iLine)) continue;
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n > 0) arrivals.Add(static_cast<uint64_t>(n));
      if (n == 0) return;
    }
  }

  const int m_fd;
  platform::CWakeUp m_wake;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// A line under test: the decoder's side writes, the arrivals count what reached the far side.
struct SLine {
  std::function<bool(const std::vector<uint8_t>&)> send;
  CArrivals* pArrivals = nullptr;
  // The unit the arrivals count per passing: 1 record, or the frame's bytes.
  uint64_t nPerPassing = 1;
};

// TCP/IP decoder side and the server side of one loopback connection.
struct STcpPair {
  CDecoderHost host;
  platform::CTcpSocket decoder;  // the test writes here
  platform::CTcpSocket server;
  bool Connect() {
    if (decoder.Connect(kLoopback, host.Port(), kLong) != platform::ESocketStatus::kOk) return false;
    server = host.Accept();
    return server.IsOpen();
  }
};

bool WaitUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 10000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ready();
}

enum ELineKind { kTcpPort, kListenServer, kSerialPort, kBareTcp, kBareSerial };

// Everything one benchmark run needs, made for its kind of line.
class CRig {
 public:
  explicit CRig(ELineKind eKind) {
    const std::vector<uint8_t> frame = PassFrame(1);
    switch (eKind) {
      case kTcpPort: {
        m_pPort = std::make_unique<CSocketThread>(1, &m_owner);
        if (!m_pPort->Start()) return;
        m_pPort->Post(RecordMessage(MSG_DEC_PORT_ADDED, TcpRecord("127.0.0.1", m_host.Port(), true)));
        m_peer = m_host.Accept();
        if (!m_peer.IsOpen() || !WaitUntil([&] { return m_pPort->IsOpen(); })) return;
        m_line.send = [this](const std::vector<uint8_t>& b) {
          return m_peer.SendAll(b.data(), b.size(), kLong) == platform::ESocketStatus::kOk;
        };
        m_line.pArrivals = &m_owner.arrivals;
        break;
      }
      case kListenServer: {
        m_pListen = std::make_unique<CListenThread>(&m_owner);
        SListenSettings settings;
        settings.nBindAddress = kLoopback;
        settings.nPort = 0;
        m_pListen->Configure(settings);
        if (!m_pListen->Start()) return;
        if (m_peer.Connect(kLoopback, m_pListen->GetPort(), kLong) != platform::ESocketStatus::kOk) return;
        if (!WaitUntil([&] { return m_pListen->GetConnectionCount() == 1; })) return;
        m_line.send = [this](const std::vector<uint8_t>& b) {
          return m_peer.SendAll(b.data(), b.size(), kLong) == platform::ESocketStatus::kOk;
        };
        m_line.pArrivals = &m_owner.arrivals;
        break;
      }
      case kSerialPort: {
        if (!m_pty.IsValid()) return;
        m_owner.strDevice = m_pty.SlavePath();
        m_pPort = std::make_unique<CSerialThread>(0, &m_owner);
        if (!m_pPort->Start()) return;
        m_pPort->Post(RecordMessage(MSG_DEC_PORT_ADDED, SerialRecord(1, true)));
        if (!WaitUntil([&] { return m_pPort->IsOpen(); })) return;
        m_line.send = [this](const std::vector<uint8_t>& b) { return m_pty.Send(b); };
        m_line.pArrivals = &m_owner.arrivals;
        break;
      }
      case kBareTcp: {
        if (!m_pair.Connect()) return;
        m_pBare = std::make_unique<CBareReader>(m_pair.server.GetHandle());
        m_line.send = [this](const std::vector<uint8_t>& b) {
          return m_pair.decoder.SendAll(b.data(), b.size(), kLong) == platform::ESocketStatus::kOk;
        };
        m_line.pArrivals = &m_pBare->arrivals;
        m_line.nPerPassing = frame.size();
        break;
      }
      case kBareSerial: {
        std::string strProblem;
        if (!m_pty.IsValid() || !m_serial.Open(m_pty.SlavePath()) || !m_serial.SetLine({}, strProblem)) return;
        m_pBare = std::make_unique<CBareReader>(m_serial.GetHandle());
        m_line.send = [this](const std::vector<uint8_t>& b) { return m_pty.Send(b); };
        m_line.pArrivals = &m_pBare->arrivals;
        m_line.nPerPassing = frame.size();
        break;
      }
    }
    m_bReady = true;
  }
  ~CRig() {
    m_pBare.reset();
    if (m_pPort) m_pPort->Stop();
    if (m_pListen) m_pListen->Stop();
  }

  bool IsReady() const { return m_bReady; }
  SLine& Line() { return m_line; }

 private:
  ptytest::CPseudoTerminal m_pty;
  CBenchOwner m_owner;
  CDecoderHost m_host;
  platform::CTcpSocket m_peer;
  STcpPair m_pair;
  platform::CSerialPort m_serial;
  std::unique_ptr<CCommunicationThread> m_pPort;
  std::unique_ptr<CListenThread> m_pListen;
  std::unique_ptr<CBareReader> m_pBare;
  SLine m_line;
  bool m_bReady = false;
};

std::vector<uint8_t> BunchBytes() {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kBunch; ++i) {
    const std::vector<uint8_t> frame = PassFrame(static_cast<uint32_t>(1000 + i));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

// Writes the bytes, worth nPassings passings, and waits until they all arrived; the time in
// nanoseconds, or -1 when the line failed.
int64_t Round(SLine& line, const std::vector<uint8_t>& bytes, uint64_t nPassings) {
  line.pArrivals->Expect(line.nPerPassing * nPassings);
  const int64_t nStart = NowNanos();
  if (!line.send(bytes) || !line.pArrivals->Wait()) return -1;
  return NowNanos() - nStart;
}

// Rounds through the port under test, each followed by one through the bare reader on a line
// of the same kind, so that both see the same load of the machine.
void Measure(benchmark::State& state, const std::vector<uint8_t>& bytes, uint64_t nPassings,
             std::vector<int64_t>& port, std::vector<int64_t>& bare) {
  const auto eKind = static_cast<ELineKind>(state.range(0));
  CRig rig(eKind);
  CRig bareRig(eKind == kSerialPort ? kBareSerial : kBareTcp);
  if (!rig.IsReady() || !bareRig.IsReady()) {
    state.SkipWithError("the line could not be made");
    return;
  }
  for (auto _ : state) {
    const int64_t n = Round(rig.Line(), bytes, nPassings);
    state.PauseTiming();
    const int64_t nBare = Round(bareRig.Line(), bytes, nPassings);
    state.ResumeTiming();
    if (n < 0 || nBare < 0) {
      state.SkipWithError("the line failed");
      return;
    }
    port.push_back(n);
    bare.push_back(nBare);
  }
}

void BM_PassingLatency(benchmark::State& state) {
  std::vector<int64_t> port, bare;
  Measure(state, PassFrame(4711), 1, port, bare);
  const double p50 = Percentile(port, 0.5), bareP50 = Percentile(bare, 0.5);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = Percentile(port, 0.99);
  state.counters["bare_p50_us"] = bareP50;
  state.counters["p50_vs_bare"] = bareP50 > 0 ? p50 / bareP50 : 0;
}
BENCHMARK(BM_PassingLatency)
    ->ArgName("line")
    ->Arg(kTcpPort)
    ->Arg(kListenServer)
    ->Arg(kSerialPort)
    ->UseRealTime();

void BM_PassingBunch(benchmark::State& state) {
  std::vector<int64_t> port, bare;
  Measure(state, BunchBytes(), kBunch, port, bare);
  const double p50 = Percentile(port, 0.5), bareP50 = Percentile(bare, 0.5);
  state.SetItemsProcessed(state.iterations() * kBunch);
  state.counters["bunch_p50_us"] = p50;
  state.counters["bare_bunch_p50_us"] = bareP50;
  state.counters["bunch_vs_bare"] = bareP50 > 0 ? p50 / bareP50 : 0;
}
BENCHMARK(BM_PassingBunch)
    ->ArgName("line")
    ->Arg(kTcpPort)
    ->Arg(kListenServer)
    ->Arg(kSerialPort)
    ->UseRealTime();

}  // namespace
