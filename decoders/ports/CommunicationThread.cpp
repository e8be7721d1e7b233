/*
 * Runs one decoder port as a poll loop: each pass waits on the wake handle and the line, takes
 * queued messages, serves reads and writes, then checks time-outs and dial steps. Received blocks
 * go to the protocol object, and commands come back from it as bytes in one send buffer that is
 * written as the line accepts them. The send buffer, the protocol and the dial steps have no lock
 * and belong to the port thread; the settings sit behind a mutex and the state flags are atomic.
 * Port records replace the settings and rebuild the protocol.
 */
#include "decoders/ports/CommunicationThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "decoders/DecoderChannel.h"
#include "decoders/p3/P3Protocol.h"
#include "decoders/p98/P98Protocol.h"
#include "decoders/ports/PortOwner.h"
#include "decoders/ports/PortProtocol.h"
#include "decoders/ports/PortSettings.h"
#include "model/DecoderTexts.h"
#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/PollSet.h"

namespace {

// A text the modem takes as one command: no control character that could end it and start
// another.
bool IsModemText(const std::string& strText) {
  return std::none_of(strText.begin(), strText.end(), [](char ch) {
    // Where char is signed, a byte from 0x80 up would be negative and fall below 0x20; the cast
    // lets such bytes pass.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// CR and LF are not in the set, so a number cannot end the ATDT line early. An empty number is
// refused too.
bool IsDialText(const std::string& strText) {
  static const std::string kDialChars = "0123456789 ,+*#WPT";
  return !strText.empty() && strText.find_first_not_of(kDialChars) == std::string::npos;
}

}  // namespace

CCommunicationThread::CCommunicationThread(int32_t nPortNumber, CPortOwner* pModule, uint8_t nType)
    : m_pModule(pModule), m_nPortNumber(nPortNumber), m_nType(nType) {
  m_Settings.SetId(nPortNumber);
  m_Settings.SetType(static_cast<CDMPort::EPortType>(nType));
  m_Settings.SetOpened(false);
  m_Settings.SetAutoReconnect(false);
  m_Settings.SetTcpPort(5100);
}

CCommunicationThread::~CCommunicationThread() { Stop(); }

// Settings ------------------------------------------------------------------------------

CDMPort CCommunicationThread::GetSettings() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_Settings;
}

// This is the flag in the settings, not m_bIsOpen: after ReportConnectionLost the line counts as
// not open while this flag still stands.
bool CCommunicationThread::IsOpened() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_Settings.IsOpened();
}

bool CCommunicationThread::IsAutoReconnect() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_Settings.IsAutoReconnect();
}

void CCommunicationThread::SetOpenedFlag(bool bOpened) {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_Settings.SetOpened(bOpened);
}

void CCommunicationThread::SetConnectSettings(const std::string& strHost, uint32_t nTcpPort, bool bAutoReconnect,
                                              bool bOpened) {
  {
    // The lock must end before CreateProtocol, which takes the same non-recursive mutex again
    // through GetSettings.
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_Settings.SetHost(strHost);
    m_Settings.SetTcpPort(nTcpPort);
    m_Settings.SetAutoReconnect(bAutoReconnect);
    m_Settings.SetOpened(bOpened);
  }
  CreateProtocol();
}

void CCommunicationThread::SetTimeouts(int64_t nConnectMs, int64_t nSendMs) {
  m_nConnectTimeoutMs = nConnectMs;
  m_nSendTimeoutMs = nSendMs;
}

void CCommunicationThread::CreateProtocol() {
  m_pProtocol.reset();
  const CDMPort settings = GetSettings();
  switch (ChoosePortProtocol(m_nType, settings.GetTcpPort(), settings.IsP98Mode())) {
    case EPortProtocol::kP98: {
      auto pP98 = std::make_unique<CP98Protocol>(m_nPortNumber, m_pModule);
      // The sender appends to the unlocked send buffer, so the protocol object may call it on the
      // port thread only.
      pP98->SetPortSender([this](const std::vector<uint8_t>& bytes) { QueueSendBytes(bytes); });
      m_pProtocol = std::move(pP98);
      break;
    }
    case EPortProtocol::kP3: m_pProtocol = std::make_unique<CP3Protocol>(m_nPortNumber, m_pModule, false); break;
    case EPortProtocol::kP3Envelope: m_pProtocol = std::make_unique<CP3Protocol>(m_nPortNumber, m_pModule, true); break;
    case EPortProtocol::kNone: break;
  }
  if (m_pProtocol && m_nType == kSerial) m_pProtocol->SetComPort(settings.GetComPort());
  m_bSniffFirst = settings.IsP98Mode();
}

void CCommunicationThread::WriteSettings(CZBBuffer& buffer) const { GetSettings().Write(buffer); }

bool CCommunicationThread::ReadSettings(CZBBuffer& buffer) {
  if (buffer.IsFailed()) return false;
  buffer.GetInt();
  // Reading goes into a copy that starts from the current settings, so a record that breaks off
  // half way never reaches m_Settings.
  CDMPort read = GetSettings();
  if (buffer.IsFailed() || !read.Read(buffer)) return false;
  ApplySettings(read);
  return true;
}

bool CCommunicationThread::LoadSettings(const std::string& strPrefix) {
  CDMPort read = GetSettings();
  if (!portsettings::Load(*m_pModule, strPrefix, read)) return false;
  ApplySettings(read);
  return true;
}

void CCommunicationThread::ApplySettings(CDMPort settings) {
  // A record may carry another port's number or type; both are overwritten, since the log texts
  // and the choice of protocol rest on this object's constant fields.
  settings.SetId(m_nPortNumber);
  settings.SetType(static_cast<CDMPort::EPortType>(m_nType));
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_Settings = settings;
  }
  CreateProtocol();
}

void CCommunicationThread::SaveSettings(const std::string& strPrefix) const {
  CDMPort settings = GetSettings();
  // Only the local copy is marked opened. A port lost with auto reconnect is thus saved as opened,
  // while IsOpened keeps giving the live state.
  if (m_bWantedOpen.load() && settings.IsAutoReconnect()) settings.SetOpened(true);
  portsettings::Save(*m_pModule, strPrefix, settings);
}

// Texts -----------------------------------------------------------------------------------

std::string CCommunicationThread::GetDescription(bool bShort) const {
  const CDMPort settings = GetSettings();
  char szHead[32];
  FormatCut(szHead, sizeof szHead, "Port %d [", m_nPortNumber);
  std::string strText = szHead;
  switch (m_nType) {
    case kSerial: strText += settings.GetDescription(bShort); break;
    case kTcpIp:
      if (bShort) {
        char sz[32];
        FormatCut(sz, sizeof sz, "TCP/IP %u", settings.GetTcpPort());
        strText += sz;
      } else {
        strText += settings.GetDescription(false);
      }
      break;
    default: strText += "USB"; break;
  }
  return strText + "]";
}

void CCommunicationThread::LogPortEvent(const std::string& strLabel, const std::string& strSuffix) const {
  const std::string strTelephone = GetSettings().GetTelephone();
  std::string strText = GetDescription(false);
  if (!strTelephone.empty()) strText += " (Tel: " + strTelephone + ")";
  m_pModule->Log(strLabel, strText + strSuffix, 100, 0);
}

void CCommunicationThread::LogSystemError(const char* pszOperation, const std::string& strWhy) const {
  m_pModule->Log("porterror", GetDescription(false) + " " + pszOperation + ": " + strWhy, 100, 0);
}

// Dialling ----------------------------------------------------------------------------------

void CCommunicationThread::SetDialing(const std::string& strModemInit, const std::string& strTelephone,
                                      bool bAutoRedial) {
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_Settings.SetModemInit(strModemInit);
    m_Settings.SetTelephone(strTelephone);
    m_Settings.SetAutoRedial(bAutoRedial);
  }
  // The flag is raised after the settings are stored, so the port thread finds the new number once
  // it sees the flag. Without the wake-up it could sleep on, since its wait has no limit when
  // nothing is due. An empty number stores the settings but starts no dial.
  if (!strTelephone.empty()) m_bDialPending.store(true);
  Wake();
}

void CCommunicationThread::RequestHangUp() {
  m_bHangUpPending.store(true);
  Wake();
}

// Advances at most one job per call: a pending dial goes first, and a hang-up is not looked at
// until a later call finds no dial pending. With a modem init, a dial first seen at 10000 ms
// writes the init, sets the due time to 12000 and dials in the first pass from then on. Without an
// init the due time is now, so both steps run in the same call.
void CCommunicationThread::RunDialSteps(int64_t nNow) {
  if (m_bDialPending.load()) {
    if (m_nDialStep == 0) {
      const std::string strInit = GetSettings().GetModemInit();
      m_nDialStep = 1;
      m_nDialDueMs = nNow;
      if (!strInit.empty()) {
        if (IsModemText(strInit)) {
          const std::string strLine = strInit + "\r\n";
          QueueSendBytes(std::vector<uint8_t>(strLine.begin(), strLine.end()));
        } else {
          LogSystemError("dial", "the modem init holds control characters and is not written");
        }
        m_nDialDueMs = nNow + kDialPauseMs;
      }
    }
    if (m_nDialStep == 1 && nNow >= m_nDialDueMs) {
      const std::string strTelephone = GetSettings().GetTelephone();
      if (IsDialText(strTelephone)) {
        const std::string strLine = "ATDT" + strTelephone + "\r\n";
        QueueSendBytes(std::vector<uint8_t>(strLine.begin(), strLine.end()));
        m_bDialled.store(true);
      } else {
        LogSystemError("dial", "the telephone number holds other characters than digits, blanks and ,+*#WPT; not dialled");
      }
      // A refused number ends the dial as well; left pending, it would be due again at once and
      // logged in every pass.
      m_bDialPending.store(false);
      m_nDialStep = 0;
    }
    return;
  }
  if (!m_bHangUpPending.load()) return;
  // -1 means that the pause has not begun. The first call sets the due time, and a call at or
  // after it clears the dialled flag, the number and auto redial.
  if (m_nHangUpDueMs < 0) {
    m_nHangUpDueMs = nNow + kDialPauseMs;
  } else if (nNow >= m_nHangUpDueMs) {
    m_nHangUpDueMs = -1;
    m_bDialled.store(false);
    m_bHangUpPending.store(false);
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_Settings.SetTelephone(std::string());
    m_Settings.SetAutoRedial(false);
  }
}

// Sending and receiving -------------------------------------------------------------------------

void CCommunicationThread::QueueSendBytes(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || !IsOpened() || !m_bIsOpen.load()) return;
  const size_t nPending = m_sendBuffer.size() - m_nSendOffset;
  // A command is queued whole or not at all, so the decoder never gets a cut one. With 1048000
  // bytes waiting, 576 more just reach the limit of 1048576 and are taken; 577 are dropped and
  // counted.
  if (nPending + bytes.size() > kMaxSendBuffer) {
    m_nDroppedBytes.fetch_add(bytes.size());
    // One log item covers a whole congested spell; the flag is cleared again when the buffer has
    // been emptied.
    if (!m_bOverflowLogged) {
      m_bOverflowLogged = true;
      LogSystemError("send", "the decoder takes its commands too slowly; commands are dropped");
    }
    return;
  }
  if (nPending == 0) {
    m_sendBuffer.clear();
    m_nSendOffset = 0;
    // The stall clock starts with the first byte queued into an empty buffer. Otherwise idle time
    // would count: a command sent a minute after the last write would at once pass the default
    // limit of 10000 ms.
    m_nLastSendProgressMs = platform::MonotonicMillis();
  }
  m_sendBuffer.insert(m_sendBuffer.end(), bytes.begin(), bytes.end());
}

void CCommunicationThread::ClearSendBuffer() {
  m_sendBuffer.clear();
  m_nSendOffset = 0;
  m_bOverflowLogged = false;
}

void CCommunicationThread::DropSendBuffer() {
  // Count before clearing, since ClearSendBuffer resets both values. Only the unwritten rest
  // counts as dropped.
  m_nDroppedBytes.fetch_add(m_sendBuffer.size() - m_nSendOffset);
  ClearSendBuffer();
}

void CCommunicationThread::SendCommand(CMessage& message) {
  if (!m_pProtocol) return;
  message.Rewind();
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  // When Encode returns false, nothing is queued and the command ends here.
  if (m_pProtocol->Encode(message, bytes, nTime)) QueueSendBytes(bytes);
}

void CCommunicationThread::OnReceive(const uint8_t* pBytes, size_t nLength) {
  if (!m_pProtocol || nLength == 0) return;
  m_pProtocol->Feed(pBytes, nLength);
  uint32_t nMode = 0;
  if (m_pProtocol->IsP3()) {
    // A P98 decoder on a P3 port: its status line alone, or a framed line.
    if (nLength < 2) return;
    // Two shapes count as P98 here: a block of exactly 7 bytes that starts with '#', or one of at
    // least 4 bytes that starts with 0x01, then '#' or '@', then a tab. The test looks at the
    // start of the received block only, so a line that begins in mid-block is not noticed.
    const bool bP98 = (pBytes[0] == '#' && nLength == 7) ||
                      (pBytes[0] == 0x01 && nLength >= 4 && (pBytes[1] == '#' || pBytes[1] == '@') && pBytes[2] == '\t');
    if (!bP98) return;
    nMode = 3;
  } else {
    // With the sniff armed, the first block gets an answer whatever it starts with; after that
    // only blocks starting with '#' or '@' do.
    if (!(pBytes[0] == '#' || pBytes[0] == '@' || m_bSniffFirst)) return;
    m_bSniffFirst = false;
    nMode = 'b';
  }
  SDecProtocolModeCommand command;
  command.nMode = nMode;
  std::unique_ptr<CMessage> pCommand = MakeDecMessage(command);
  // The port's own object may be a P3 one, so a temporary P98 object encodes the command. If it
  // refuses, nothing is sent.
  CP98Protocol encoder(m_nPortNumber, m_pModule);
  std::vector<uint8_t> bytes;
  int64_t nTime = 0;
  if (encoder.Encode(*pCommand, bytes, nTime)) QueueSendBytes(bytes);
}

void CCommunicationThread::SendNotice(uint16_t nInnerId) {
  SDecPortNotice notice;
  notice.nInnerId = nInnerId;
  CZBBuffer record;
  // The record shows the settings as they are at this moment, so callers must update them, the
  // opened flag included, before they call.
  WriteSettings(record);
  notice.payload.assign(record.GetData(), record.GetData() + record.GetLength());
  m_pModule->PostDecoderMessage(MakeDecMessage(notice));
}

void CCommunicationThread::ReportConnectionLost() {
  SDecConnectionLost lost;
  lost.nPort = m_nPortNumber;
  m_pModule->PostDecoderMessage(MakeDecMessage(lost));
  m_bLossReported.store(true);
  // Clearing this also stops the current pass: Run tests it again after the read and does not
  // write to a lost line.
  m_bIsOpen.store(false);
  m_bReconnecting.store(false);
  if (IsAutoReconnect()) m_bWantedOpen.store(true);
  // A half-written command must not be continued on the next connection, so the written offset
  // goes together with the bytes.
  ClearSendBuffer();
}

CCommunicationThread::ELine CCommunicationThread::ReadLine(uint8_t*, size_t, size_t& nRead, int& nError) {
  nRead = 0;
  nError = 0;
  return ELine::kNothing;
}

CCommunicationThread::ELine CCommunicationThread::WriteLine(const uint8_t*, size_t, size_t& nWritten, int& nError) {
  nWritten = 0;
  nError = 0;
  return ELine::kNothing;
}

// Reads one block and leaves any more for the next pass. The line counts as broken here only when
// poll saw an error and no readable data, so bytes that came in before a hang-up are still
// delivered first. An error number of 0 with kLost is reported as a closed line.
void CCommunicationThread::ServiceRead(bool bBroken) {
  uint8_t buffer[kReadBlock];
  size_t nRead = 0;
  int nError = 0;
  switch (ReadLine(buffer, sizeof buffer, nRead, nError)) {
    case ELine::kOk: OnReceive(buffer, nRead); break;
    case ELine::kNothing:
      // Broken and nothing to read: waiting again would wake at once, for ever.
      if (bBroken) OnLineLost("poll()", "the line reports an error");
      break;
    case ELine::kLost:
      OnLineLost("read()", nError ? platform::SystemErrorText(nError) : std::string("the line was closed"));
      break;
  }
}

void CCommunicationThread::ServiceWrite() {
  if (m_nSendOffset >= m_sendBuffer.size()) return;
  size_t nWritten = 0;
  int nError = 0;
  switch (WriteLine(m_sendBuffer.data() + m_nSendOffset, m_sendBuffer.size() - m_nSendOffset, nWritten, nError)) {
    case ELine::kOk:
      // A write that took 0 bytes is no progress and must not put off the send time-out.
      if (nWritten > 0) m_nLastSendProgressMs = platform::MonotonicMillis();
      m_nSendOffset += nWritten;
      if (m_nSendOffset >= m_sendBuffer.size()) {
        m_sendBuffer.clear();
        m_nSendOffset = 0;
        m_bOverflowLogged = false;
      } else if (m_nSendOffset > 65536 && m_nSendOffset > m_sendBuffer.size() / 2) {
        m_sendBuffer.erase(m_sendBuffer.begin(), m_sendBuffer.begin() + static_cast<ptrdiff_t>(m_nSendOffset));
        m_nSendOffset = 0;
      }
      break;
    case ELine::kNothing: break;
    case ELine::kLost:
      OnLineLost("write()", nError ? platform::SystemErrorText(nError) : std::string("the line was closed"));
      break;
  }
}

// Gives the earliest due time on the monotonic clock; 0 stands for "at once", because Run turns a
// time already past into a wait of 0. The conditions must match those in CheckDeadlines and
// RunDialSteps: a time given here that they do not act on would keep the loop awake without pause.
int64_t CCommunicationThread::NextDeadline() const {
  int64_t nDue = -1;
  auto Earlier = [&nDue](int64_t n) { nDue = nDue < 0 ? n : std::min(nDue, n); };
  if (m_bIsOpen.load() && m_nSendOffset < m_sendBuffer.size()) Earlier(m_nLastSendProgressMs + m_nSendTimeoutMs);
  if (m_bDialPending.load()) Earlier(m_nDialStep == 0 ? 0 : m_nDialDueMs);
  if (!m_bDialPending.load() && m_bHangUpPending.load()) Earlier(m_nHangUpDueMs < 0 ? 0 : m_nHangUpDueMs);
  return nDue;
}

void CCommunicationThread::CheckDeadlines() {
  const int64_t nNow = platform::MonotonicMillis();
  if (m_bIsOpen.load() && m_nSendOffset < m_sendBuffer.size() && nNow - m_nLastSendProgressMs >= m_nSendTimeoutMs) {
    char sz[96];
    FormatCut(sz, sizeof sz, "the decoder took no byte for %lld ms",
                  static_cast<long long>(m_nSendTimeoutMs));
    // An override of OnSendStalled has to drop the waiting bytes or end the open state; otherwise
    // the same deadline stays past and every pass reports it again.
    OnSendStalled(sz);
  }
  RunDialSteps(nNow);
}

// The thread ---------------------------------------------------------------------------------

void CCommunicationThread::Run() {
  platform::CPollSet poll;
  while (KeepRunning()) {
    poll.Clear();
    poll.Add(GetWakeHandle(), true, false);
    // With the line closed the entry is added with -1 and no interest, so the loop then wakes for
    // messages and deadlines only.
    const int fd = m_bIsOpen.load() ? GetLineHandle() : -1;
    const size_t iLine = poll.Add(fd, fd >= 0, fd >= 0 && m_nSendOffset < m_sendBuffer.size());
    const int64_t nDue = NextDeadline();
    // A deadline at 5000 seen at 4800 gives a wait of 200 ms, and one already past gives 0.
    // Without a deadline the wait is -1, without limit.
    const int64_t nWait = nDue < 0 ? -1 : std::max<int64_t>(0, nDue - platform::MonotonicMillis());
    if (poll.Wait(nWait) < 0) {
      // Not expected from poll on valid descriptors; a pause keeps a lasting failure from
      // spinning.
      LogSystemError("poll()", platform::SystemErrorText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Taken before the messages are handled. Comparing descriptors would not do, since a re-opened
    // line can get the same number as the closed one.
    const uint64_t nGeneration = m_nLineGeneration;
    // A burst of commands is taken in parts, the line served between them, so that it
    // neither starves the reads nor counts against the decoder's send time-out.
    TakeMessages(kMessagesPerPass);
    // A message may have closed or re-opened the line: readiness seen before belongs to the
    // old one.
    if (fd >= 0 && nGeneration == m_nLineGeneration && m_bIsOpen.load()) {
      if (poll.IsReadable(iLine) || poll.IsBroken(iLine)) ServiceRead(poll.IsBroken(iLine) && !poll.IsReadable(iLine));
      // Both tests are repeated because ServiceRead may just have lost or closed the line.
      if (nGeneration == m_nLineGeneration && m_bIsOpen.load() && poll.IsWritable(iLine)) ServiceWrite();
    }
    CheckDeadlines();
  }
}

void CCommunicationThread::OnStop() {
  Close();
  ++m_nLineGeneration;
}

// HandleMessage drops an id that is not accepted here without a log item, so a new command must be
// added to this list. The ranges include both ends and depend on the numeric order of the message
// constants.
bool CCommunicationThread::IsCommand(uint16_t nId) const {
  switch (nId) {
    case MSG_DEC_RESET:
    case MSG_DEC_VERSION:
    case MSG_DEC_RESEND:
    case MSG_DEC_CLEAR_PASSINGS:
    case MSG_DEC_PING:
    case MSG_DEC_TIME:
    case MSG_DEC_COMMAND_1025:
    case MSG_DEC_DISPLAY_TEXT:
    case MSG_DEC_DISPLAY:
    case MSG_DEC_TIMELINE_CONFIG:
    case MSG_DEC_DEVICE_CONFIG:
    case MSG_DEC_FLASH: return true;
    default: break;
  }
  return (nId >= 0x1011 && nId <= 0x1017) || (nId >= MSG_DEC_BEEP && nId <= MSG_DEC_COMMAND_1030) ||
         (nId >= MSG_DEC_ENABLE_SPECIAL && nId <= MSG_DEC_COMMAND_47_SEND) ||
         (nId >= MSG_DEC_COMMAND_1101 && nId <= MSG_DEC_COMMAND_1103);
}

void CCommunicationThread::HandleMessage(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  switch (pMessage->m_nId) {
    case MSG_DEC_PORT_ADDED: OnAdd(*pMessage); break;
    case MSG_DEC_PORT_MODIFIED: OnModify(*pMessage); break;
    case MSG_DEC_PORT_VALUE: OnControl(*pMessage); break;
    default:
      if (IsCommand(pMessage->m_nId)) SendCommand(*pMessage);
      break;
  }
}

void CCommunicationThread::OpenWanted() {
  const bool bOpen = Open();
  // Counted even when Open fails, so readiness seen before the attempt is never applied
  // afterwards.
  ++m_nLineGeneration;
  SetOpenedFlag(bOpen);
  if (bOpen) {
    m_bWantedOpen.store(false);
  } else {
    m_bReconnecting.store(false);
    // The opened flag is already false after a failed attempt; this flag is what keeps the wish to
    // be open alive.
    if (IsAutoReconnect()) m_bWantedOpen.store(true);
  }
}

void CCommunicationThread::OnAdd(CMessage& message) {
  message.Rewind();
  if (!ReadSettings(message)) {
    m_pModule->Log("portrecord", GetDescription(false) + ": a port record that does not read whole is dropped.", 50, 0);
    return;
  }
  // Clients hear of the port before the connect attempt, which may take time, and with the opened
  // value that was asked for. If the attempt fails, the second notice below corrects it.
  SendNotice(MSG_DEC_PORT_ADDED);
  LogPortEvent("portadd", " added");
  if (!IsOpened()) {
    m_bWantedOpen.store(false);
    return;
  }
  OpenWanted();
  if (!IsOpened()) SendNotice(MSG_DEC_PORT_MODIFIED);
}

void CCommunicationThread::OnModify(CMessage& message) {
  // Taken before ReadSettings, which replaces the settings including the opened flag; the cases
  // below compare the two states.
  const CDMPort old = GetSettings();
  message.Rewind();
  if (!ReadSettings(message)) {
    m_pModule->Log("portrecord", GetDescription(false) + ": a port record that does not read whole is dropped.", 50, 0);
    return;
  }
  const CDMPort now = GetSettings();
  if (!now.IsOpened()) {
    // A client closed it: it stays closed, whatever auto reconnect says.
    m_bWantedOpen.store(false);
    Close();
    ++m_nLineGeneration;
  } else if (!old.IsOpened()) {
    // The line is opened anew only when the port was closed before or a line parameter differs. A
    // change of, say, auto reconnect alone leaves the line open, though ReadSettings has still
    // replaced the protocol object.
    OpenWanted();
  } else if (old.GetComPort() != now.GetComPort() || old.GetBaudRate() != now.GetBaudRate() ||
             old.GetDataBits() != now.GetDataBits() || old.GetParity() != now.GetParity() ||
             old.GetStopBits() != now.GetStopBits() || old.GetHost() != now.GetHost() ||
             old.GetTcpPort() != now.GetTcpPort()) {
    Close();
    OpenWanted();
  }
  // Switching auto reconnect off also drops a wish left from an earlier loss. The notice comes
  // last so that it carries the result of the opening.
  if (!now.IsAutoReconnect()) m_bWantedOpen.store(false);
  SendNotice(MSG_DEC_PORT_MODIFIED);
}

void CCommunicationThread::OnControl(CMessage& message) {
  SPortControl control;
  if (!ReadDecMessage(message, control)) return;
  switch (control.nValue) {
    case kControlClose: {
      // This must be decided before Close, which clears the opened flag. The loss flag covers a
      // port whose connection had already failed.
      if ((IsOpened() || m_bLossReported.load()) && IsAutoReconnect()) m_bWantedOpen.store(true);
      Close();
      ++m_nLineGeneration;
      SendNotice(MSG_DEC_PORT_MODIFIED);
      break;
    }
    case kControlReopen:
      // A line that is already open is left alone; the notice is posted all the same.
      if (!m_bIsOpen.load()) OpenWanted();
      SendNotice(MSG_DEC_PORT_MODIFIED);
      break;
    default: break;
  }
}
