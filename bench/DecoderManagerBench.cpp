// The Decoder Manager on a started kernel, three measures, each beside its baseline in the
// same run:
//
// - Fan-out: 50,000 passings in messages of 100 (MSG_DEC_PASSINGS) sent by the module to five
//   subscribers, each a module that follows it through CDMComm, until every subscriber was told
//   of every passing; beside it, the same messages handed straight to five bare message threads
//   that read them the same way. Both report passings per second; target ratio at least 0.5.
// - Byte to posted message: a P3 passing frame written into a decoder's connection to the
//   listen server until the module handles its MSG_DEC_PASS_RECORD; beside it, a raw loopback
//   write until a reader thread has the bytes. Both report the median and the 99th percentile
//   in microseconds; target median at most four times the raw one.
// - Idle: the process's CPU time over 10 s with 20 open TCP/IP ports to silent decoders, beside
//   the same module with no ports; target within 1% of a core.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "decoders/DecoderTestSupport.h"
#include "decoders/DecoderManagerSupport.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/ThreadList.h"
#include "kernel/ClientList.h"
#include "kernel/NGSMessageThread.h"
#include "platform/Clock.h"
#include "platform/TcpSocket.h"

namespace {

using namespace dmtestsupport;

// Must divide evenly by kPerMessage: a round sends 50,000 / 100 = 500 messages, and the waiters
// expect exactly 50,000 x 5 = 250,000 arrivals. A remainder would be cut off by the division and
// the wait would run into its timeout.
constexpr int kPassings = 50'000;
constexpr int kPerMessage = 100;
constexpr int kSubscribers = 5;

// Counts arrivals; the waiter wakes when its count is reached.
class CArrivals {
 public:
  // fetch_add returns the count before the addition, so adding n again gives the new total. Below
  // the target the call returns without touching the mutex, which keeps counting cheap. The notify
  // is made under the mutex so that it cannot fall between the waiter's test of the count and its
  // going to sleep.
  void Add(int64_t n) {
    if (m_nCount.fetch_add(n) + n < m_nTarget.load()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
  }
  // The target is stored before the count is first tested: an arrival is then either already in
  // the count or sees the new target and notifies. Returns false when the count is not reached
  // within 60 seconds.
  bool WaitFor(int64_t nCount) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_nTarget.store(nCount);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_nCount.load() >= nCount; });
  }
  // Call it only between rounds, when every arrival of the last one is counted; a late one would
  // be added to the next round. The target stays as it was.
  void Reset() { m_nCount = 0; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::atomic<int64_t> m_nCount{0};
  std::atomic<int64_t> m_nTarget{0};
};

CArrivals g_arrivals;

// 100 passings as the decoder list sends them.
std::unique_ptr<CMessage> PassingsMessage() {
  auto pMessage = std::make_unique<CMessage>(MSG_DEC_PASSINGS, 0, 0, 0);
  CMessage& message = *pMessage;
  message.WriteUInt(0xFFFFFFFF);
  message.WriteUInt(kPerMessage);
  for (int i = 0; i < kPerMessage; ++i) {
    CBasePassing passing(0);
    passing.SetTransponder(1000 + i);
    passing.SetRtcTime(36'000'000'000LL + i * 1000);
    passing.SetDecoderId(0x41813);
    // The message is built once and sent again and again, so passing ids 1 to 100 repeat in every
    // message. The arrivals are counted by number, not by id.
    passing.SetDecoderPassingId(i + 1);
    passing.Serialize(message, false);
  }
  return pMessage;
}

// A subscriber that counts the passings its CDMComm tells it of.
class CCountingSubscriber : public CBaseModule, public CDMCommObserver {
 public:
  // The observer has to leave while the CDMComm still exists; m_pComm itself is destroyed only
  // after this body. It is null when the module was never started.
  ~CCountingSubscriber() override {
    if (m_pComm) CDMCommObserver::Detach(m_pComm.get());
  }
  void OnStart() override {
    m_pComm = std::make_unique<CDMComm>(this, 0);
    CDMCommObserver::Attach(m_pComm.get());
  }
  // m_pComm is null until OnStart, so an announcement that comes earlier is dropped here.
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (m_pComm) m_pComm->OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    // 3 is the id under which CBenchKernel registers the manager; messages from other modules are
    // ignored.
    if (message.m_From.nModuleId == 3) m_pComm->OnMessage(message);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
  void OnReady() override { ++g_nReady; }
  // Adds the passings in the list, not one per call, so the total does not depend on how the
  // passings are grouped.
  void OnPassings(CObjectVector<CBasePassing>* pPassings) override { g_arrivals.Add(pPassings->GetCount()); }

  // Shared by all subscribers and by every kernel the process builds in turn, which is why Start
  // sets it back to 0 before it creates a kernel.
  static std::atomic<int> g_nReady;

 private:
  std::unique_ptr<CDMComm> m_pComm;
};
std::atomic<int> CCountingSubscriber::g_nReady{0};

// The manager that stamps the arrival of every passing record.
class CStampingManager : public CTestDecoderManager {
 public:
  using CTestDecoderManager::CTestDecoderManager;
  // Takes the time before the base class handles the record, so the handling itself is not
  // measured. The benchmark holds g_mutex from its reset of g_nHandled until it waits, so a fast
  // record can neither be wiped by the reset nor notify before anyone listens.
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == MSG_DEC_PASS_RECORD) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_nHandled = platform::MonotonicMicros();
      g_cv.notify_all();
    }
    return CTestDecoderManager::HandleMessage(message);
  }
  // Static so that the benchmark can wait without the module instance. g_mutex guards g_nHandled,
  // where 0 means that no record was handled since the last reset.
  static std::mutex g_mutex;
  static std::condition_variable g_cv;
  static int64_t g_nHandled;
};
std::mutex CStampingManager::g_mutex;
std::condition_variable CStampingManager::g_cv;
int64_t CStampingManager::g_nHandled = 0;

// A kernel with the manager and the given number of counting subscribers.
class CBenchKernel : public CKernelObserver {
 public:
  CBenchKernel(int nSubscribers, uint16_t nPortsToSilent = 0) : m_nSubscribers(nSubscribers) {
    std::string strPorts;
    if (nPortsToSilent) {
      int nError = 0;
      // Port 0 lets the system choose a free port. Nothing ever accepts here: the TCP stack
      // completes the connections within the backlog of 64, so the decoder ports get connected and
      // then hear nothing.
      m_silent.Listen(htonl(INADDR_LOOPBACK), 0, 64, nError);
      // All configured ports point to the one silent listener; they differ only in their index,
      // Port0 to Port19 for a count of 20.
      strPorts = "<Count>" + std::to_string(nPortsToSilent) + "</Count>\r\n";
      for (int i = 0; i < nPortsToSilent; ++i)
        strPorts += "<Port" + std::to_string(i) + "><Type>1</Type><Hostname>127.0.0.1</Hostname><TCPIPPort>" +
                    std::to_string(m_silent.GetPort()) + "</TCPIPPort><Opened>1</Opened></Port" + std::to_string(i) +
                    ">\r\n";
    }
    WriteManagerSettings(m_folder.Path(), 9, strPorts);
  }
  // The kernel must go before the members do, because the manager's factory captured this and uses
  // m_folder and m_pManager.
  ~CBenchKernel() override { DeleteKernel(); }
  void OnMessagePosted() override {}
  // Subscribers get the ids 10 and up, 10 to 14 for five. Registering only stores the factories'
  // descriptors for the start that Start requests later, and m_bReady is set last so that Start
  // cannot go on with half of the modules registered.
  void OnKernelReady(int64_t) override {
    for (int i = 0; i < m_nSubscribers; ++i)
      GetKernel()->RegisterModule(CModuleDescriptor(static_cast<uint16_t>(10 + i), "Subscriber", 0,
                                                    [] { return static_cast<CBaseModule*>(new CCountingSubscriber); }));
    GetKernel()->RegisterModule(CModuleDescriptor(3, "Decoder Manager", 0, [this] {
      auto* p = new CStampingManager(TestSetup(m_folder));
      m_pManager = p;
      return static_cast<CBaseModule*>(p);
    }));
    m_bReady = true;
  }
  // Works in two phases, each with its own limit of 30 seconds: wait until the modules are
  // registered, then request their start and wait until the manager runs and every subscriber
  // reported ready. With no subscribers the second count holds at once, as 0 == 0. The other
  // methods may be used only after this returned true.
  bool Start() {
    CCountingSubscriber::g_nReady = 0;
    CKernelIdentity own;
    own.nComputerId = 0x0000112233445566;
    own.nProcessId = static_cast<uint32_t>(getpid());
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_folder.DataFolder();
    if (!CreateKernel(own) || !Pump([&] { return m_bReady; })) return false;
    GetKernel()->RequestStartAllModules();
    return Pump([&] {
      return m_pManager.load() && m_pManager.load()->m_bStarted && CCountingSubscriber::g_nReady == m_nSubscribers;
    });
  }
  // Dispatches the kernel's observer messages on the calling thread until the condition holds;
  // OnKernelReady depends on this. The condition is tested before the deadline, so a condition met
  // at the last moment still counts as success.
  bool Pump(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (std::unique_ptr<CMessage> p = Get(false))
        DispatchObserverMessage(*p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Valid only once Start returned true; before that the pointer may still be null.
  CStampingManager& Manager() { return *m_pManager.load(); }

 private:
  kerneltest::CTempFolder m_folder;
  const int m_nSubscribers;
  platform::CTcpListener m_silent;
  bool m_bReady = false;
  std::atomic<CStampingManager*> m_pManager{nullptr};
};

// --- fan-out ---------------------------------------------------------------------------------

void BM_FanOutToFiveSubscribers(benchmark::State& state) {
  CBenchKernel kernel(kSubscribers);
  if (!kernel.Start()) return state.SkipWithError("the kernel did not start");
  const std::unique_ptr<CMessage> pMessage = PassingsMessage();
  const CMessage& message = *pMessage;
  for (auto _ : state) {
    // Has to come before the first send, or arrivals of this round would be lost from the count.
    g_arrivals.Reset();
    kernel.Manager().Run([&] {
      for (int i = 0; i < kPassings / kPerMessage; ++i) kernel.Manager().SendToClients(message, 0);
    });
    if (!g_arrivals.WaitFor(int64_t{kPassings} * kSubscribers)) return state.SkipWithError("passings missing");
  }
  // Each passing counts once, not once per subscriber, here and in the baseline, so the two rates
  // can be compared directly.
  state.SetItemsProcessed(state.iterations() * kPassings);
}
// The work is done on other threads, so wall time is used; the CPU time of the benchmark thread
// would miss it.
BENCHMARK(BM_FanOutToFiveSubscribers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same messages handed to five message threads that read the passings as the client does.
class CBareReader : public CNGSMessageThread {
 protected:
  // Reads in the order PassingsMessage writes: a leading word that is skipped, the count, then the
  // passings. Each passing becomes an object of its own on the heap, so the baseline pays for
  // building them too.
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override {
    if (!pMessage || pMessage->m_nId != MSG_DEC_PASSINGS) return;
    pMessage->Rewind();
    pMessage->GetUInt();
    const uint32_t n = pMessage->GetUInt();
    std::vector<std::unique_ptr<CBasePassing>> passings;
    for (uint32_t i = 0; i < n; ++i) {
      auto p = std::make_unique<CBasePassing>(pMessage->GetInt());
      p->Serialize(*pMessage, true);
      passings.push_back(std::move(p));
    }
    g_arrivals.Add(static_cast<int64_t>(passings.size()));
  }
};

void BM_FanOutBareHandOff(benchmark::State& state) {
  std::vector<std::unique_ptr<CBareReader>> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.push_back(std::make_unique<CBareReader>());
    readers.back()->Start();
  }
  const std::unique_ptr<CMessage> pMessage = PassingsMessage();
  const CMessage& message = *pMessage;
  for (auto _ : state) {
    g_arrivals.Reset();
    for (int i = 0; i < kPassings / kPerMessage; ++i)
      for (auto& r : readers) {
        // Post takes ownership, so every reader needs its own copy; the copying is part of the
        // measured time.
        auto p = std::make_unique<CMessage>(message.m_nId, 0, 0, 0);
        p->WriteBytes(message.GetData(), message.GetLength());
        r->Post(std::move(p));
      }
    if (!g_arrivals.WaitFor(int64_t{kPassings} * kSubscribers)) return state.SkipWithError("passings missing");
  }
  for (auto& r : readers) r->Stop();
  state.SetItemsProcessed(state.iterations() * kPassings);
}
BENCHMARK(BM_FanOutBareHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- byte to posted message ------------------------------------------------------------------

void Report(benchmark::State& state, std::vector<int64_t>& samples) {
  // Sorts the samples in place. For 2,000 samples the median is index 1000 and the 99th percentile
  // index 2000 * 99 / 100 = 1980; multiplying first keeps the integer division from giving 0.
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = static_cast<double>(samples[samples.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]);
}

// Only the passing id differs from frame to frame.
std::vector<uint8_t> PassingFrame(uint32_t nPassingId) {
  return dectest::Frame(0x01, {{0x81, dectest::U32(0x41813)},
                               {1, dectest::U32(nPassingId)},
                               {3, dectest::U32(1234)},
                               {4, dectest::U64(36'000'000'000)},
                               {6, dectest::U16(40)}});
}

void BM_ByteToPostedMessage(benchmark::State& state) {
  CBenchKernel kernel(0);
  if (!kernel.Start()) return state.SkipWithError("the kernel did not start");
  const uint16_t nPort =
      kernel.Manager().Run([&] { return kernel.Manager().GetThreadList()->GetListenServer().GetPort(); });
  platform::CTcpSocket socket;
  if (socket.Connect(htonl(INADDR_LOOPBACK), nPort, 2000) != platform::ESocketStatus::kOk)
    return state.SkipWithError("no connection");
  // Without this, Nagle's algorithm could hold a small frame back until earlier data is
  // acknowledged, and that delay would be measured.
  socket.SetNoDelay(true);
  std::vector<int64_t> samples;
  uint32_t nId = 1;
  for (auto _ : state) {
    const std::vector<uint8_t> frame = PassingFrame(nId++);
    // Held over the reset and the send; wait_for releases it, and only then can the manager write
    // its stamp.
    std::unique_lock<std::mutex> lock(CStampingManager::g_mutex);
    CStampingManager::g_nHandled = 0;
    const int64_t nStart = platform::MonotonicMicros();
    socket.SendAll(frame.data(), frame.size(), 2000);
    if (!CStampingManager::g_cv.wait_for(lock, std::chrono::seconds(10),
                                         [] { return CStampingManager::g_nHandled != 0; }))
      return state.SkipWithError("the record was not handled");
    // wait_for has taken the mutex again, so the stamp is read under its guard.
    samples.push_back(CStampingManager::g_nHandled - nStart);
  }
  Report(state, samples);
}
BENCHMARK(BM_ByteToPostedMessage)->Iterations(2000)->UseRealTime();

void BM_ByteToReadRawLoopback(benchmark::State& state) {
  platform::CTcpListener listener;
  int nError = 0;
  listener.Listen(htonl(INADDR_LOOPBACK), 0, 4, nError);
  platform::CTcpSocket writer, reader;
  // Connects before Accept is called, on the same thread: the listener's backlog completes the
  // connection.
  writer.Connect(htonl(INADDR_LOOPBACK), listener.GetPort(), 2000);
  listener.Accept(reader, 2000);
  writer.SetNoDelay(true);
  std::mutex mutex;
  std::condition_variable cv;
  int64_t nRead = 0;
  std::atomic<bool> bStop{false};
  std::thread thread([&] {
    uint8_t buffer[8192];
    while (!bStop) {
      // The limit of 100 ms lets the thread look at bStop regularly, so the join at the end does
      // not hang on a silent socket.
      if (reader.WaitReadable(100) != platform::ESocketStatus::kOk) continue;
      size_t n = 0;
      if (reader.Receive(buffer, sizeof buffer, n, 0) != platform::ESocketStatus::kOk) continue;
      // Locked only after the bytes are read; as in the kernel benchmark, the writer holds the
      // mutex until it waits.
      std::lock_guard<std::mutex> lock(mutex);
      nRead = platform::MonotonicMicros();
      cv.notify_all();
    }
  });
  std::vector<int64_t> samples;
  uint32_t nId = 1;
  for (auto _ : state) {
    const std::vector<uint8_t> frame = PassingFrame(nId++);
    std::unique_lock<std::mutex> lock(mutex);
    nRead = 0;
    const int64_t nStart = platform::MonotonicMicros();
    writer.SendAll(frame.data(), frame.size(), 2000);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return nRead != 0; });
    samples.push_back(nRead - nStart);
  }
  // The thread must be told to stop and be joined before it goes out of scope, since destroying a
  // joinable std::thread ends the process.
  bStop = true;
  thread.join();
  Report(state, samples);
}
BENCHMARK(BM_ByteToReadRawLoopback)->Iterations(2000)->UseRealTime();

// --- idle ------------------------------------------------------------------------------------

int64_t ProcessCpuMicros() {
  // Sums user and system time over all threads of the process: 1.25 s of user and 0.05 s of system
  // time give 1,300,000.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

void IdleFor(benchmark::State& state, uint16_t nPorts) {
  CBenchKernel kernel(0, nPorts);
  if (!kernel.Start()) return state.SkipWithError("the kernel did not start");
  // Let the ports open.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    const int64_t nCpu = ProcessCpuMicros();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // 10 s are 10,000,000 microseconds, so 1% of a core is 100,000: 50,000 microseconds used give
    // 0.5. Several busy threads can bring it above 100.
    state.counters["cpu_percent_of_core"] = static_cast<double>(ProcessCpuMicros() - nCpu) / 100'000.0;
  }
}

void BM_IdleTwentySilentPorts(benchmark::State& state) { IdleFor(state, 20); }
BENCHMARK(BM_IdleTwentySilentPorts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleNoPorts(benchmark::State& state) { IdleFor(state, 0); }
BENCHMARK(BM_IdleNoPorts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
