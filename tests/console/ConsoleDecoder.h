#pragma once
// The test console's decoder: the capture's decoder (the decoder simulator's core) on a
// connection to the server's decoder listen server, on a thread of its own. It answers what the
// server asks at once, and plays the capture frame by frame only as far as it is let: Release
// lets a number of passings more go out. Record sends one made-up passing besides the capture.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "decoders/DecoderSimulator.h"

namespace console {

class CConsoleDecoder {
 public:
  CConsoleDecoder() = default;
  ~CConsoleDecoder();
  CConsoleDecoder(const CConsoleDecoder&) = delete;
  CConsoleDecoder& operator=(const CConsoleDecoder&) = delete;

  // Connects to the port on loopback and starts serving; false when no connection is made.
  bool Connect(uint16_t nPort, int64_t nTimeoutMillis);
  // Lets nPassings more of the capture's passings go out (as many as are left).
  void Release(size_t nPassings);
  // Asks for a made-up passing (the decoder's next rider: transponders 1001, 1002, ... in turn
  // while no capture passing went out) timed nAhead microseconds from now, on the decoder's clock
  // moved for it alone, as a corrupted time would be; it goes out once the server has the
  // decoder's time. False while one asked is still to go.
  bool AskRecord(int64_t nAhead);
  // The made-up passings sent so far, and the transponder of the last.
  uint32_t GetRecords() const { return m_nRecords.load(); }
  uint32_t GetRecordTransponder() const { return m_nRecordTransponder.load(); }
  size_t GetSent() const { return m_nSent.load(); }
  size_t GetReleased() const { return m_nReleased.load(); }
  size_t GetTotal() const { return decsim::kCapturePassings; }
  bool IsConnected() const { return m_bConnected.load(); }

 private:
  void Run();

  platform::CTcpSocket m_socket;
  decsim::CP3DecoderCore m_core;  // used on the thread only
  std::atomic<size_t> m_nSent{0};
  std::atomic<size_t> m_nReleased{0};
  std::atomic<bool> m_bConnected{false};
  // The record asked for and not yet sent, and the records sent with the last one's transponder.
  std::atomic<bool> m_bRecordWanted{false};
  std::atomic<int64_t> m_nRecordAhead{0};
  std::atomic<uint32_t> m_nRecords{0};
  std::atomic<uint32_t> m_nRecordTransponder{0};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace console
