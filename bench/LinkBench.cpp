// Messages through one server link, from a post to the sending link's queue to the receiving
// link's post to its kernel (which builds each message), for payloads of 16 B, 1 KB and 64 KB;
// beside it, in the same run,
// raw TCP loopback carrying the same frame bytes (one send per message, TCP_NODELAY, a plain
// reader that only finds the frame ends). Both report messages per second (items) and bytes
// per second; the link is meant to reach at least 70% of the raw figures.
//
// The allocator keeps freed memory as the server does (platform::RetainFreedMemory): the
// messages of a 64 KB burst are made on one thread and freed by the link's writer, and a heap
// trimmed after every burst would measure page faults rather than the link. Run with
// --retain=0 to see the allocator's default.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/LinkProtocol.h"
#include "kernel/LinkTable.h"
#include "kernel/Message.h"
#include "kernel/NGSMessageQueue.h"
#include "kernel/SocketPair.h"
#include "platform/Memory.h"
#include "platform/TcpSocket.h"

namespace {

constexpr uint16_t kBenchId = 0x300;
const uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

int BatchFor(size_t nPayload) { return nPayload >= 65536 ? 256 : 4000; }

// Counts arrivals; the waiter is woken only when the count it waits for is reached.
class CArrivals {
 public:
  void Add(int64_t n) {
    const int64_t nNow = m_nCount.fetch_add(n) + n;
    if (nNow < m_nTarget.load()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
  }
  void WaitFor(int64_t nCount) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_nTarget.store(nCount);
    m_cv.wait(lock, [&] { return m_nCount.load() >= nCount; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::atomic<int64_t> m_nCount{0};
  std::atomic<int64_t> m_nTarget{0};
};

// Counts the benchmark's messages as the receiving link hands them over.
class CCountingKernel : public CNGSMessageQueue {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage && pMessage->m_nId == kBenchId) m_arrivals.Add(1);
  }
  void WaitFor(int64_t nCount) { m_arrivals.WaitFor(nCount); }

 private:
  CArrivals m_arrivals;
};

// Two linked links on loopback: messages posted to the sender arrive at the receiver's kernel.
struct SLinkPair {
  SLinkPair() {
    for (CLinkTable* pTable : {&senderTable, &receiverTable}) {
      pTable->GetSettings().nProductId = 23;
      pTable->GetSettings().nProcessId = pTable == &senderTable ? 1 : 2;
      pTable->GetSettings().nComputerId = pTable == &senderTable ? 10 : 20;
    }
    int nError = 0;
    listener.Listen(kLoopback, 0, 1, nError);
    pSender = std::make_unique<CSocketPair>(255, 3, "", 0x7FFFFFFFFFFFFFFF, kLoopback, 0xFFFFFFFF, &senderKernel,
                                            &senderTable);
    pSender->StartConnect(listener.GetPort());
    platform::CTcpSocket socket;
    listener.Accept(socket, 10000);
    uint8_t bytes[kHandshakeSize];
    socket.ReceiveAll(bytes, sizeof bytes, 10000);
    receiverTable.GetSettings().GetHandshake().Encode(bytes);
    socket.SendAll(bytes, sizeof bytes, 10000);
    pReceiver = std::make_unique<CSocketPair>(23, 0, "", 10, kLoopback, 1, &receiverKernel, &receiverTable);
    pReceiver->Accept(std::move(socket));
    while (!pSender->IsRunning()) std::this_thread::yield();
  }
  ~SLinkPair() {
    pSender->Close(false);
    pReceiver->Close(false);
  }

  CLinkTable senderTable, receiverTable;
  CCountingKernel senderKernel, receiverKernel;
  platform::CTcpListener listener;
  std::unique_ptr<CSocketPair> pSender, pReceiver;
};

void BM_Link(benchmark::State& state) {
  const size_t nPayload = static_cast<size_t>(state.range(0));
  const int nBatch = BatchFor(nPayload);
  SLinkPair pair;
  std::vector<uint8_t> payload(nPayload, 0x5A);
  std::vector<std::unique_ptr<CMessage>> batch;
  int64_t nSent = 0;
  for (auto _ : state) {
    // The messages are made beforehand, as the raw baseline's frame is: both measure carrying.
    state.PauseTiming();
    for (int i = 0; i < nBatch; ++i) {
      auto pMessage = std::make_unique<CMessage>(kBenchId, CModuleAddress(4, 2, 20));
      pMessage->SetSource(CModuleAddress(4, 1, 10));
      std::memcpy(pMessage->SetLengthToFill(static_cast<uint32_t>(payload.size())), payload.data(), payload.size());
      batch.push_back(std::move(pMessage));
    }
    state.ResumeTiming();
    for (std::unique_ptr<CMessage>& pMessage : batch) pair.pSender->Send(std::move(pMessage));
    batch.clear();
    nSent += nBatch;
    pair.receiverKernel.WaitFor(nSent);
  }
  state.SetItemsProcessed(nSent);
  state.SetBytesProcessed(nSent * static_cast<int64_t>(nPayload + kFrameHeaderSize));
}

// The baseline: the same frames over a plain connected pair.
void BM_RawTcp(benchmark::State& state) {
  const size_t nPayload = static_cast<size_t>(state.range(0));
  const int nBatch = BatchFor(nPayload);
  platform::CTcpListener listener;
  int nError = 0;
  listener.Listen(kLoopback, 0, 1, nError);
  platform::CTcpSocket client, server;
  client.Connect(kLoopback, listener.GetPort(), 10000);
  listener.Accept(server, 10000);
  client.SetNoDelay(true);
  server.SetNoDelay(true);

  CMessage message(kBenchId, CModuleAddress(4, 2, 20));
  message.SetSource(CModuleAddress(4, 1, 10));
  std::vector<uint8_t> payload(nPayload, 0x5A);
  message.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  std::vector<uint8_t> frame(kFrameHeaderSize);
  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(message, header);
  std::memcpy(frame.data(), header, kFrameHeaderSize);
  frame.insert(frame.end(), payload.begin(), payload.end());

  CArrivals arrivals;
  std::atomic<bool> bStop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    uint64_t nPosition = 0;  // in the current frame
    const uint64_t nFrame = frame.size();
    while (!bStop.load()) {
      size_t n = 0;
      if (server.Receive(buffer.data(), buffer.size(), n, 100) != platform::ESocketStatus::kOk) continue;
      nPosition += n;
      if (nPosition >= nFrame) {
        arrivals.Add(static_cast<int64_t>(nPosition / nFrame));
        nPosition %= nFrame;
      }
    }
  });
  int64_t nSent = 0;
  for (auto _ : state) {
    for (int i = 0; i < nBatch; ++i) client.SendAll(frame.data(), frame.size(), 10000);
    nSent += nBatch;
    arrivals.WaitFor(nSent);
  }
  bStop = true;
  reader.join();
  state.SetItemsProcessed(nSent);
  state.SetBytesProcessed(nSent * static_cast<int64_t>(frame.size()));
}

BENCHMARK(BM_Link)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTcp)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool bRetain = true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--retain=0") bRetain = false;
  if (bRetain) platform::RetainFreedMemory(64u << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
