#pragma once
#include <atomic>
#include <cstdint>

#include "decoders/ports/CommunicationThread.h"
#include "platform/TcpSocket.h"

// A port on a TCP/IP connection to a decoder. Open resolves the host name (a host that does
// not resolve fails the open: "porterror"), connects within the connect time-out and sets
// no-delay, no keep-alive and no lingering. A connection that fails, that the decoder closes,
// or whose decoder takes no byte of what is queued within the send time-out is lost: reported
// once per open period and no longer read; its socket is released when the list closes the
// port (ClosePort), or on a re-open.
class CSocketThread final : public CCommunicationThread {
 public:
  CSocketThread(int32_t nPortNumber, CPortOwner* pModule);
  ~CSocketThread() override;

  // A receive or send failed since the last close.
  bool HasError() const { return m_bError.load(); }

 protected:
  bool Open() override;
  void Close() override;
  int GetLineHandle() const override { return m_Socket.GetHandle(); }
  ELine ReadLine(uint8_t* pBuffer, size_t nSize, size_t& nRead, int& nError) override;
  ELine WriteLine(const uint8_t* pData, size_t nLength, size_t& nWritten, int& nError) override;
  void OnLineLost(const char* pszOperation, const std::string& strWhy) override;

 private:
  void FailOpen(const std::string& strSuffix);

  platform::CTcpSocket m_Socket;
  std::atomic<bool> m_bError{false};
};
