/*
 * Runs a port over one outgoing TCP connection. Open turns the host into an address, connects and
 * raises the open flag last; a failing step ends in FailOpen, which logs the reason. ReadLine and
 * WriteLine translate socket results into the line results of the base class. OnLineLost sets
 * m_bError, and from then on both report nothing until Close or a successful Open clears it.
 */
#include "decoders/ports/SocketThread.h"

#include "decoders/ports/PortOwner.h"
#include "model/DecoderTexts.h"
#include "platform/AddressFilter.h"
#include "platform/ErrorText.h"
#include "platform/Interfaces.h"

CSocketThread::CSocketThread(int32_t nPortNumber, CPortOwner* pModule)
    : CCommunicationThread(nPortNumber, pModule, kTcpIp) {}

// Stopped here rather than left to the base class: the thread calls the overrides of this class
// and uses m_Socket, both gone once the base destructor runs.
CSocketThread::~CSocketThread() { Stop(); }

void CSocketThread::FailOpen(const std::string& strSuffix) {
  LogPortEvent("porterror", strSuffix);
  m_Socket.Close();
  m_bIsOpen.store(false);
  // CThreadList::ReconnectPort skips a port marked as reconnecting, so a failed attempt must take
  // the mark back or no retry would follow.
  m_bReconnecting.store(false);
}

bool CSocketThread::Open() {
  if (m_bIsOpen.load()) return true;
  // The socket of a lost connection goes before a new one is made.
  m_Socket.Close();
  const CDMPort settings = Settings();
  if (settings.GetTcpPort() == 0) return false;
  if (settings.GetTcpPort() > 65535) {
    FailOpen(" TCP port is not a port number");
    return false;
  }
  // Never a connection to "any address", which Linux takes for this computer.
  uint32_t nAddress = 0;
  // The resolver is asked only when the host does not parse as an address, and not for an empty
  // name.
  if (!platform::CAddressFilter::ParseAddress(settings.GetHost(), nAddress) &&
      !(!settings.GetHost().empty() && platform::SystemInterfaces().ResolveHost(settings.GetHost(), nAddress))) {
    FailOpen(" host not found");
    return false;
  }
  if (nAddress == 0) {
    FailOpen(" host not found");
    return false;
  }
  if (!m_Socket.Create()) {
    FailOpen(" socket failed");
    return false;
  }
  const platform::ESocketStatus status =
      m_Socket.Connect(nAddress, static_cast<uint16_t>(settings.GetTcpPort()), m_nConnectTimeoutMs);
  if (status != platform::ESocketStatus::kOk) {
    char sz[48];
    FormatCut(sz, sizeof sz, " connect failed. (%d)",
              status == platform::ESocketStatus::kTimeout ? ETIMEDOUT : m_Socket.GetLastError());
    FailOpen(sz);
    return false;
  }
  m_Socket.SetKeepAlive(false);
  m_Socket.SetLingerOff();
  m_Socket.SetNoDelay(true);
  // Both marks of the last connection go before the open flag is raised, so that a port seen open
  // does not still carry the old error, and a new loss can be reported.
  m_bError.store(false);
  m_bLossReported.store(false);
  m_bIsOpen.store(true);
  LogPortEvent("portopen", " opened");
  return true;
}

void CSocketThread::Close() {
  m_Socket.Close();
  ClearSendBuffer();
  m_bIsOpen.store(false);
  LogPortEvent("portclose", " closed");
  SetOpenedFlag(false);
  m_bError.store(false);
  m_bReconnecting.store(false);
}

CCommunicationThread::ELine CSocketThread::ReadLine(uint8_t* pBuffer, size_t nSize, size_t& nRead, int& nError) {
  nError = 0;
  if (m_bError.load()) return ELine::kNothing;
  switch (m_Socket.Receive(pBuffer, nSize, nRead, 0)) {
    case platform::ESocketStatus::kOk: return ELine::kOk;
    case platform::ESocketStatus::kTimeout: return ELine::kNothing;
    case platform::ESocketStatus::kClosed: return ELine::kLost;
    default: nError = m_Socket.GetLastError(); return ELine::kLost;
  }
}

CCommunicationThread::ELine CSocketThread::WriteLine(const uint8_t* pData, size_t nLength, size_t& nWritten,
                                                     int& nError) {
  nError = 0;
  if (m_bError.load()) return ELine::kNothing;
  switch (m_Socket.SendSome(pData, nLength, nWritten)) {
    // A send that succeeds with no byte taken is no loss; the caller sees that nothing moved.
    case platform::ESocketStatus::kOk: return nWritten > 0 ? ELine::kOk : ELine::kNothing;
    case platform::ESocketStatus::kClosed: return ELine::kLost;
    default: nError = m_Socket.GetLastError(); return ELine::kLost;
  }
}

void CSocketThread::OnLineLost(const char* pszOperation, const std::string& strWhy) {
  if (m_bLossReported.load()) return;
  LogSystemError(pszOperation, strWhy);
  // Set before the loss is reported, so that the dead socket is no longer read or written while it
  // waits for Close.
  m_bError.store(true);
  ReportConnectionLost();
}
