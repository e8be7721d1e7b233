/*
 * Serves the current time over TCP and can set this process's clock from another such server.
 * Start opens the listener and runs Run on a thread of its own, which sends each accepted client
 * one fixed answer built by MakeAnswer and closes the connection. In the other direction SyncClock
 * calls QueryTime, which reads the same answer from a peer, and hands the result to the package as
 * a clock offset. Both directions use the port and timeout from the settings, and times are in
 * microseconds.
 */
#include "kernel/TimeServer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/DebugPrint.h"
#include "kernel/Package.h"
#include "platform/Clock.h"

namespace {

constexpr int kBacklog = 10;
// What a closing peer may still have sent; the rest is dropped unread.
constexpr size_t kDrainBytes = 4096;
// After the system refused a connection (out of descriptors), before the next try.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

void StoreLE64(uint8_t* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Each byte is widened before the shift, since a shift of 32 or more on a promoted int would be
// undefined. A negative shift survives the round trip through the unsigned form.
int64_t LoadLE64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<int64_t>(u);
}

}  // namespace

CTimeServer::CTimeServer(CPackage* pPackage, const CTimeServerSettings& settings)
    : m_pPackage(pPackage), m_Settings(settings) {}

CTimeServer::~CTimeServer() { Stop(); }

void CTimeServer::MakeAnswer(int64_t nServerTime, int64_t nShift, uint8_t answer[kAnswerSize]) {
  // RFC 868 counts UTC seconds: the clock, not the local server time.
  const int64_t nUtc = nServerTime + nShift;
  int64_t nSeconds = nUtc / 1000000;
  // Rounds to the nearest second, an exact half going down: 1500000 gives 1, 1500001 gives 2.
  if (nUtc % 1000000 > 500000) ++nSeconds;
  // Keeps the low 32 bits, so the count wraps as the four-byte field requires. It goes out high
  // byte first, unlike the two 64-bit values after it.
  const auto nRfc = static_cast<uint32_t>(static_cast<uint64_t>(nSeconds + kSecondsFrom1900To1970));
  answer[0] = static_cast<uint8_t>(nRfc >> 24);
  answer[1] = static_cast<uint8_t>(nRfc >> 16);
  answer[2] = static_cast<uint8_t>(nRfc >> 8);
  answer[3] = static_cast<uint8_t>(nRfc);
  StoreLE64(answer + 4, nServerTime);
  StoreLE64(answer + 12, nShift);
}

bool CTimeServer::Start(std::string& strFailure) {
  strFailure.clear();
  // A joinable thread marks the service as running, so a second call succeeds and changes nothing.
  if (m_thread.joinable()) return true;
  int nError = 0;
  if (!m_Listener.Listen(m_Settings.nBindAddress, m_Settings.nPort, kBacklog, nError)) {
    char sz[128];
    if (nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM)
      std::snprintf(sz, sizeof sz, "creating a new socket failed");
    else
      std::snprintf(sz, sizeof sz, "bind failed, error %d", nError);
    strFailure = std::string("Could not start the Time Server: ") + sz;
    return false;
  }
  m_nBoundPort.store(m_Listener.GetPort());
  DebugPrint("   - Time-synchronization service started on port %d (RFC 868).\r\n", m_Listener.GetPort());
  m_thread = std::thread([this] { Run(); });
  return true;
}

void CTimeServer::Stop() {
  if (!m_thread.joinable()) return;
  // Run waits in Accept without a timeout and leaves only on kClosed, so the wait must be broken
  // before the join. The listener is closed after the join, when the thread no longer uses it.
  m_Listener.Interrupt();
  m_thread.join();
  m_Listener.Close();
  m_nBoundPort.store(0);
  DebugPrint("   - Time-synchronization service stopped.\r\n");
}

void CTimeServer::Run() {
  for (;;) {
    platform::CTcpSocket client;
    const platform::ESocketStatus status = m_Listener.Accept(client, platform::kNoTimeout);
    if (status == platform::ESocketStatus::kClosed) return;
    // Without the pause a lasting error would make this loop spin.
    if (status == platform::ESocketStatus::kError) std::this_thread::sleep_for(kAcceptRetryPause);
    if (status != platform::ESocketStatus::kOk) continue;
    client.SetKeepAlive(false);
    client.SetLingerOff();
    uint8_t answer[kAnswerSize];
    MakeAnswer(m_pPackage ? m_pPackage->GetServerTime() : platform::WallMicros(),
               m_pPackage ? m_pPackage->GetClockShift() : 0, answer);
    client.SendAll(answer, sizeof answer, m_Settings.nTimeoutMillis);
    client.Close(kDrainBytes);
  }
}

bool CTimeServer::QueryTime(uint32_t nAddress, int64_t& nTime, int64_t& nShift, int64_t& nExchangeMillis) {
  nExchangeMillis = 0;
  const int64_t nStart = platform::MonotonicMillis();
  platform::CTcpSocket socket;
  if (!socket.Create()) return false;
  if (socket.Connect(nAddress, m_Settings.nPort, m_Settings.nTimeoutMillis) != platform::ESocketStatus::kOk)
    return false;
  uint8_t answer[kAnswerSize];
  // All 20 bytes or nothing: a peer that closes early must not set the clock from zeros.
  const platform::ESocketStatus status = socket.ReceiveAll(answer, sizeof answer, m_Settings.nTimeoutMillis);
  socket.Close(kDrainBytes);
  if (status != platform::ESocketStatus::kOk) return false;
  const int64_t nExchange = platform::MonotonicMillis() - nStart;
  int64_t nAdvanced = 0, nClock = 0;
  // The peer's time is advanced by half the exchange, taken as the way back: 40 ms times 500 is
  // 20000 microseconds. The second sum is checked so that SyncClock can add time and shift without
  // overflow.
  const int64_t nReceivedShift = LoadLE64(answer + 12);
  // Values no clock can hold are refused, never wrapped into a plausible time.
  if (__builtin_add_overflow(LoadLE64(answer + 4), nExchange * 500, &nAdvanced) ||
      __builtin_add_overflow(nAdvanced, nReceivedShift, &nClock))
    return false;
  nExchangeMillis = nExchange;
  nTime = nAdvanced;
  nShift = nReceivedShift;
  return true;
}

int32_t CTimeServer::SyncClock(uint32_t nAddress) {
  int64_t nTime = 0, nShift = 0, nExchange = 0;
  if (!m_pPackage || !QueryTime(nAddress, nTime, nShift, nExchange)) return 0;
  const int64_t nClock = nTime + nShift;
  // The offset is relative to the local counter, so counter plus offset gives the peer's UTC clock
  // at this moment. A return of 0 means nothing was set.
  m_pPackage->SetClockOffset(nClock - CPackage::GetLocalCounter(), nShift);
  return static_cast<int32_t>(nClock / 1000000);
}
