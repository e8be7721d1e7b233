#include "console/ConsoleDecoder.h"

#include <arpa/inet.h>

#include <vector>

namespace console {

CConsoleDecoder::~CConsoleDecoder() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
}

bool CConsoleDecoder::Connect(uint16_t nPort, int64_t nTimeoutMillis) {
  if (m_thread.joinable()) return false;
  if (m_socket.Connect(htonl(INADDR_LOOPBACK), nPort, nTimeoutMillis) != platform::ESocketStatus::kOk) return false;
  m_socket.SetNoDelay(true);
  // Its clock past the capture's passings, which are then in the past on the server's clock too.
  m_core.SetClockToCapture();
  m_core.OnConnected();
  const std::vector<uint8_t> hello = m_core.Hello();
  if (m_socket.SendAll(hello.data(), hello.size(), 5000) != platform::ESocketStatus::kOk) return false;
  m_bConnected = true;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void CConsoleDecoder::Release(size_t nPassings) {
  const size_t nNow = m_nReleased.load();
  m_nReleased = nNow + nPassings > GetTotal() ? GetTotal() : nNow + nPassings;
}

bool CConsoleDecoder::AskRecord(int64_t nAhead) {
  if (m_bRecordWanted) return false;
  m_nRecordAhead = nAhead;
  m_bRecordWanted = true;
  return true;
}

void CConsoleDecoder::Run() {
  uint8_t buffer[4096];
  while (!m_bStop) {
    if (m_socket.WaitReadable(5) == platform::ESocketStatus::kOk) {
      size_t nReceived = 0;
      const platform::ESocketStatus status = m_socket.Receive(buffer, sizeof buffer, nReceived, 0);
      if (status == platform::ESocketStatus::kClosed || status == platform::ESocketStatus::kError) break;
      if (status == platform::ESocketStatus::kOk) {
        const std::vector<uint8_t> answer = m_core.Take(buffer, nReceived);
        if (!answer.empty() && m_socket.SendAll(answer.data(), answer.size(), 5000) != platform::ESocketStatus::kOk)
          break;
      }
    }
    if (m_core.IsTimeAnswered() && m_bRecordWanted) {
      // Moved back at once: the server's next time request finds the clock where it was.
      const int64_t nAhead = m_nRecordAhead.load();
      m_core.SetTimedPassings(true);
      m_core.JumpClock(nAhead);
      const std::vector<uint8_t> bytes = m_core.NewPassing(true);
      m_core.JumpClock(-nAhead);
      if (m_socket.SendAll(bytes.data(), bytes.size(), 5000) != platform::ESocketStatus::kOk) break;
      m_nRecordTransponder = 1000 + m_core.GetLastId() % 40;
      m_bRecordWanted = false;
      ++m_nRecords;
    }
    // The capture goes on once the server has the decoder's time, a frame at a time, so that it
    // stops after exactly the passings let out.
    while (m_core.IsTimeAnswered() && !m_core.IsDone() && m_nSent.load() < m_nReleased.load()) {
      size_t nPassings = 0;
      const std::vector<uint8_t> bytes = m_core.Live(1, &nPassings);
      if (m_socket.SendAll(bytes.data(), bytes.size(), 5000) != platform::ESocketStatus::kOk) {
        m_bStop = true;
        break;
      }
      m_nSent += nPassings;
    }
  }
  m_bConnected = false;
}

}  // namespace console
