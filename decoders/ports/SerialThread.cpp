/*
 * Runs a port over a serial device: opens and configures it, maps its read and write results to
 * the line states of CCommunicationThread, and closes it when it is lost. Open and Close keep
 * m_bIsOpen in step with the device, and OnLineLost relies on that flag to act only on an open
 * port.
 */
#include "decoders/ports/SerialThread.h"

#include "decoders/ports/PortOwner.h"
#include "kernel/MessageIds.h"
#include "platform/ErrorText.h"

CSerialThread::CSerialThread(int32_t nPortNumber, CPortOwner* pModule)
    : CCommunicationThread(nPortNumber, pModule, kSerial) {}

// Called here because in a base destructor this class's own members are already gone and virtual
// calls no longer reach it.
CSerialThread::~CSerialThread() { Stop(); }

bool CSerialThread::Open() {
  const CDMPort settings = Settings();
  // On a device that is already open this block is skipped: the line settings are applied afresh
  // while DTR keeps its level.
  if (!m_Line.IsOpen()) {
    const std::string strDevice = m_pModule->GetSerialDevice(settings.GetComPort());
    if (strDevice.empty() || !m_Line.Open(strDevice)) {
      LogPortEvent("portfailopen", " failed to open");
      LogSystemError("open()", strDevice.empty() ? std::string("no device has this COM number")
                                                 : platform::SystemErrorText(m_Line.GetLastError()));
      return false;
    }
    // A decoder sees the port come up only when the program is ready for it.
    m_bDTR = false;
    if (!m_Line.SetDTR(false)) LogSystemError("TIOCMBIC", platform::SystemErrorText(m_Line.GetLastError()));
  }
  platform::SSerialLine line;
  line.nBaudRate = settings.GetBaudRate();
  line.nDataBits = settings.GetDataBits();
  line.nParity = settings.GetParity();
  line.nStopBits = settings.GetStopBits();
  std::string strProblem;
  // From here on a failure is logged but does not stop the opening; only a device that cannot be
  // opened gives false.
  if (!m_Line.SetLine(line, strProblem)) LogSystemError("tcsetattr()", strProblem);
  if (!m_Line.SetRTS(true)) LogSystemError("TIOCMBIS", platform::SystemErrorText(m_Line.GetLastError()));
  m_Line.Purge();
  m_bLossReported.store(false);
  m_bIsOpen.store(true);
  LogPortEvent("portopen", " opened");
  return true;
}

void CSerialThread::Close() {
  m_Line.Close();
  ClearSendBuffer();
  LogPortEvent("portclose", " closed");
  m_bIsOpen.store(false);
  SetOpenedFlag(false);
  m_bReconnecting.store(false);
}

CCommunicationThread::ELine CSerialThread::ReadLine(uint8_t* pBuffer, size_t nSize, size_t& nRead, int& nError) {
  nError = 0;
  switch (m_Line.Read(pBuffer, nSize, nRead)) {
    case platform::ESerialStatus::kOk: return ELine::kOk;
    case platform::ESerialStatus::kNothing: return ELine::kNothing;
    default: nError = m_Line.GetLastError(); return ELine::kLost;
  }
}

CCommunicationThread::ELine CSerialThread::WriteLine(const uint8_t* pData, size_t nLength, size_t& nWritten,
                                                     int& nError) {
  nError = 0;
  switch (m_Line.Write(pData, nLength, nWritten)) {
    case platform::ESerialStatus::kOk: return ELine::kOk;
    case platform::ESerialStatus::kNothing: return ELine::kNothing;
    default: nError = m_Line.GetLastError(); return ELine::kLost;
  }
}

void CSerialThread::OnLineLost(const char* pszOperation, const std::string& strWhy) {
  // Close clears m_bIsOpen, so a second failure noticed after the first, say a write after a read,
  // ends here without another report.
  if (m_bLossReported.load() || !m_bIsOpen.load()) return;
  LogSystemError(pszOperation, strWhy + "; the device hung up or went away");
  Close();
  // With auto reconnect the port list's tick opens it again once the device is back.
  ReportConnectionLost();
  SendNotice(MSG_DEC_PORT_MODIFIED);
}

void CSerialThread::OnSendStalled(const std::string& strWhy) {
  // Dropped before it is said: whoever reads the line sees the count that goes with it.
  DropSendBuffer();
  LogSystemError("write()", strWhy + "; the commands waiting for it are dropped");
}

void CSerialThread::SetDTR(bool bOn) {
  // m_bDTR holds the last level that was set. It changes only on success, so a failed attempt is
  // made again at the next call, while a repeated level costs no device call.
  if (bOn == m_bDTR) return;
  if (m_Line.SetDTR(bOn)) m_bDTR = bOn;
}

void CSerialThread::SetRTS(bool bOn) { m_Line.SetRTS(bOn); }
