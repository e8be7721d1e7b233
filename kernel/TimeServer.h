#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/TcpSocket.h"

class CPackage;

// Where the time service listens and how long its client waits. Addresses are IPv4 in network
// byte order.
struct CTimeServerSettings {
  static constexpr int64_t kDefaultTimeoutMillis = 5000;

  uint32_t nBindAddress = 0;  // every local address
  uint16_t nPort = 0;         // the product's time port (CPackage::GetTimePort); 0 in tests
  // Bounds the client's connect and its read of the answer, each, so that a silent peer
  // cannot hold the kernel thread.
  int64_t nTimeoutMillis = kDefaultTimeoutMillis;
};

// The time service and its client: processes on different computers keep one clock.
//
// A client connects to the service, which sends 20 bytes at once and closes:
//   0  u32 big-endian  seconds since 1900-01-01 00:00 UTC (RFC 868), rounded to the nearest
//                      second (a remainder of exactly half a second rounds down);
//   4  i64             the server time in microseconds (local wall time since 1970);
//   12 i64             the clock shift in microseconds; clock = server time + shift is UTC.
// So any RFC 868 client (rdate) reads the right time, and peers take the two later fields.
//
// SyncClock makes this computer's shared clock equal to the peer's: clock = time + shift,
// where time is advanced by half the exchange's duration. A failed or short exchange leaves
// the clock alone and gives 0.
//
// The service runs an accept thread between Start and Stop; the client side (QueryTime,
// SyncClock) runs on the caller's thread (the kernel's) and keeps no state. The clock is the
// product record's, which is safe from any thread.
class CTimeServer {
 public:
  static constexpr size_t kAnswerSize = 20;
  static constexpr int64_t kSecondsFrom1900To1970 = 2208988800;

  // pPackage: the product record whose shared clock is served and set (not owned).
  CTimeServer(CPackage* pPackage, const CTimeServerSettings& settings);
  virtual ~CTimeServer();
  CTimeServer(const CTimeServer&) = delete;
  CTimeServer& operator=(const CTimeServer&) = delete;

  // Listens and starts the accept thread. False with "Could not start the Time Server: " and
  // the reason.
  bool Start(std::string& strFailure);
  void Stop();
  // The port listened on; 0 when not listening.
  uint16_t GetPort() const { return m_nBoundPort.load(); }

  // The new clock in whole seconds, or 0 when the exchange failed (the clock is not touched).
  int32_t SyncClock(uint32_t nAddress);
  // One exchange with the service at the address on the configured port. nTime is already
  // advanced by half the exchange time (nExchangeMillis). False, leaving the outputs alone but
  // nExchangeMillis 0, when the peer cannot be reached or sends fewer than 20 bytes in time.
  bool QueryTime(uint32_t nAddress, int64_t& nTime, int64_t& nShift, int64_t& nExchangeMillis);

  // The answer for a server time and shift.
  static void MakeAnswer(int64_t nServerTime, int64_t nShift, uint8_t answer[kAnswerSize]);

 private:
  void Run();

  CPackage* m_pPackage;
  CTimeServerSettings m_Settings;
  platform::CTcpListener m_Listener;
  std::thread m_thread;
  std::atomic<uint16_t> m_nBoundPort{0};
};
