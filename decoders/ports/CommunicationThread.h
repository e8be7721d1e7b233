#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoders/ports/PollMessageThread.h"
#include "model/DMPort.h"

class CBaseProtocol;
class CPortOwner;

// MSG_DEC_PORT_VALUE as the port list posts it to a port thread: the port number and one of
// CCommunicationThread::EControl.
struct SPortControl {
  int32_t nPort = -1;
  uint32_t nValue = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nValue);
  }
};

// One decoder port of the Decoder Manager, served by a thread of its own: a serial line
// (CSerialThread) or a TCP/IP connection to a decoder (CSocketThread). The thread owns the
// line and the port's protocol object: every received block is fed to the protocol on this
// thread (its records go to the module's queue), decoder commands posted to the thread are
// encoded here and written back to back in the order they came, and the port opens, closes and
// re-opens itself when its settings change. It notices a decoder that speaks the other protocol
// and answers it with the protocol-mode command.
//
// The thread sleeps in one wait over its line and a wake-up that every post sets; nothing
// polls on a timer. The line is opened, read, written and closed on this thread only: the
// port list asks for a close or a re-open by posting, so a descriptor is never closed under
// a wait that still watches it.
//
// Messages the thread takes (each deleted after handling):
//  - MSG_DEC_PORT_ADDED (33) and MSG_DEC_PORT_MODIFIED (34) with a port record: new settings;
//    a record that does not read whole is dropped and logged ("portrecord");
//  - the decoder commands of the channel (0x1000, 0x1003-0x1005, 0x1011-0x1017, 0x1020,
//    0x1024, 0x1025, 0x102D-0x1030, 0x1033-0x1036, 0x1039, 0x1040-0x1043, 0x1101-0x1103);
//  - MSG_DEC_PORT_VALUE (36) with the port number and one of EControl, from the port list.
// It posts to the module: MSG_DEC_PORT_NOTICE (its record under 33 or 34, for the clients) and
// MSG_DEC_CONNECTION_LOST (once per open period).
//
// Failures: a system error is logged ("porterror", the long port text, the operation and the
// system's message) and the port's state says what followed. A TCP/IP connection that fails,
// closes, or whose decoder takes no byte of what is queued within the send time-out is lost:
// reported once, no longer read, and closed when the list asks (ClosePort). A serial device
// that hangs up or goes away is closed at once, announced (34) and reported once.
//
// Thread use: settings and flags may be read from any thread (the port list reads them on the
// module's thread); they change only on this thread, or before Start.
class CCommunicationThread : public CPollMessageThread {
 public:
  enum EType : uint8_t { kSerial = 0, kTcpIp = 1, kUsb = 2, kNoType = 255 };
  // What MSG_DEC_PORT_VALUE asks of a port thread.
  enum EControl : uint32_t {
    kControlClose = 1,   // close the line as the list's ClosePort does, and announce (34)
    kControlReopen = 2,  // open again with the port's own settings (ReconnectPort), announce
  };
  // Received bytes are taken in blocks of this size, one block per readiness.
  static constexpr size_t kReadBlock = 8192;
  // Messages taken between two services of the line.
  static constexpr size_t kMessagesPerPass = 256;
  // Bytes waiting to be written; a command that would pass it is dropped and logged.
  static constexpr size_t kMaxSendBuffer = 1 << 20;
  // Dialling waits this long after the modem init, and hanging up before it is done.
  static constexpr int64_t kDialPauseMs = 2000;

  // Stop (CPollMessageThread) ends the thread, which closes its line first (logging
  // "portclose"); everything the thread does is bounded (connects and writes have time-outs),
  // so the stop is too.
  ~CCommunicationThread() override;

  // Deletes the protocol object and makes the one the settings choose: serial, P98 with the
  // P98 mode and P3 otherwise; TCP/IP port 5100 P98, 5502 and 5409 P3 in the envelope, any
  // other P3; another type none. Arms the P98 sniff from the P98 mode. On this thread, or
  // before Start.
  void CreateProtocol();
  // The port record: number, type, then the settings (CDMPort's form).
  void WriteSettings(CZBBuffer& buffer) const;
  // Reads a whole port record from the cursor; its number and type are skipped (the thread
  // keeps its own). Whole or nothing: false, settings unchanged, when it does not read whole.
  // Then CreateProtocol. On this thread, or before Start.
  bool ReadSettings(CZBBuffer& buffer);
  // The settings keys of one port below the prefix (PortSettings.h); false when "/Type" is
  // absent or 255. Then CreateProtocol. On the module's thread, before Start.
  bool LoadSettings(const std::string& strPrefix);
  // A port that is wanted open again (lost, or failed to re-open, with auto reconnect) is
  // saved opened, so that the next start opens it; one a client closed is saved closed.
  void SaveSettings(const std::string& strPrefix) const;
  // A copy of the settings as a record, its number and type this port's.
  CDMPort GetSettings() const;
  // Sets host name, TCP port, auto reconnect and opened before Start (ConnectHost).
  void SetConnectSettings(const std::string& strHost, uint32_t nTcpPort, bool bAutoReconnect, bool bOpened);
  void SetTimeouts(int64_t nConnectMs, int64_t nSendMs);

  // "Port %d [COM %d (%d, %d, %s, %s)]" (short: without the brackets' line settings),
  // "Port %d [TCP/IP Host (%s, %d)]" (short: "Port %d [TCP/IP %d]") or "Port %d [USB]"; a
  // line value without a name shows as its number.
  std::string GetDescription(bool bShort) const;
  // A log item (priority 100) with the label and the long port text, the telephone when there
  // is one and the suffix.
  void LogPortEvent(const std::string& strLabel, const std::string& strSuffix) const;

  // Stores the dial settings; a telephone number marks a dial pending, which the thread
  // carries out: the modem init, a pause, then "ATDT" and the number. A modem init with
  // control characters, or a number with anything but digits, blanks and ",+*#WPT", is not
  // written (logged "porterror"). Nothing in the system calls these two.
  void SetDialing(const std::string& strModemInit, const std::string& strTelephone, bool bAutoRedial);
  void RequestHangUp();

  // The protocol object: for tests, before Start; it belongs to the port thread.
  const CBaseProtocol* GetProtocol() const { return m_pProtocol.get(); }
  int32_t GetPortNumber() const { return m_nPortNumber; }
  uint8_t GetType() const { return m_nType; }
  bool IsOpen() const { return m_bIsOpen.load(); }
  bool IsOpened() const;
  bool IsAutoReconnect() const;
  bool IsLossReported() const { return m_bLossReported.load(); }
  // Set by the list when it re-opens the port; cleared when the port closes, fails to open
  // or loses its connection.
  bool IsReconnecting() const { return m_bReconnecting.load(); }
  void SetReconnecting(bool b) { m_bReconnecting.store(b); }
  // The port was lost or failed to (re-)open while wanted open with auto reconnect: the
  // list's tick opens it again. A client that closes the port ends this.
  bool IsWantedOpen() const { return m_bWantedOpen.load(); }
  bool IsDialled() const { return m_bDialled.load(); }
  // Commands dropped because the send buffer was full, or because the line took no byte in
  // time (serial); for the port's tests and statistics.
  uint64_t GetDroppedBytes() const { return m_nDroppedBytes.load(); }

 protected:
  // What a transfer on the line came to.
  enum class ELine { kOk, kNothing, kLost };

  CCommunicationThread(int32_t nPortNumber, CPortOwner* pModule, uint8_t nType);

  // Per line type, all on this thread. Open returns whether the line is open now (the new
  // opened value); Close logs "portclose" and clears opened, is open and reconnecting.
  virtual bool Open() { return false; }
  virtual void Close() {}
  // The descriptor to wait on while the line is open and watched, or -1.
  virtual int GetLineHandle() const { return -1; }
  // One read of at most nSize bytes that are there now; one write of what the line takes.
  // nError is the errno of kLost or kError.
  virtual ELine ReadLine(uint8_t* pBuffer, size_t nSize, size_t& nRead, int& nError);
  virtual ELine WriteLine(const uint8_t* pData, size_t nLength, size_t& nWritten, int& nError);
  // The line failed (kLost, a hang-up, or a send time-out); pszOperation names the step.
  virtual void OnLineLost(const char* pszOperation, const std::string& strWhy) = 0;
  // The line took no byte of what waits within the send time-out: by default the connection
  // is lost.
  virtual void OnSendStalled(const std::string& strWhy) { OnLineLost("write()", strWhy); }

  // Every received block: fed to the protocol object, then checked for the other protocol.
  void OnReceive(const uint8_t* pBytes, size_t nLength);
  // Appends to the send buffer when the port is opened and its line open; dropped otherwise.
  void QueueSendBytes(const std::vector<uint8_t>& bytes);
  void SendCommand(CMessage& message);
  // MSG_DEC_PORT_NOTICE with the inner id and the record.
  void SendNotice(uint16_t nInnerId);
  // MSG_DEC_CONNECTION_LOST; sets loss reported, clears is open (the line is not watched any
  // more) and reconnecting; with auto reconnect the port is wanted open again.
  void ReportConnectionLost();
  // "porterror": the long port text, " <operation>: <why>".
  void LogSystemError(const char* pszOperation, const std::string& strWhy) const;
  // Drops what waits in the send buffer (on close and loss: nothing stale reaches a decoder
  // that is opened again).
  void ClearSendBuffer();
  // Drops what waits in the send buffer, counted as dropped; the line stays as it is.
  void DropSendBuffer();

  // Settings fields for the line classes, read on this thread.
  CDMPort Settings() const { return GetSettings(); }
  void SetOpenedFlag(bool bOpened);

  CPortOwner* const m_pModule;
  const int32_t m_nPortNumber;
  const uint8_t m_nType;
  int64_t m_nConnectTimeoutMs = 5000;
  int64_t m_nSendTimeoutMs = 10000;

  std::atomic<bool> m_bIsOpen{false};
  std::atomic<bool> m_bLossReported{false};
  std::atomic<bool> m_bReconnecting{false};
  std::atomic<bool> m_bWantedOpen{false};

 private:
  void Run() override;
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override;
  void OnStop() override;

  // Takes the settings (the number and type stay this port's) and makes the protocol anew.
  void ApplySettings(CDMPort settings);
  void OnAdd(CMessage& message);
  void OnModify(CMessage& message);
  void OnControl(CMessage& message);
  // opened := Open(), with what follows for reconnection.
  void OpenWanted();
  // One pass of the line after the wait.
  void ServiceRead(bool bBroken);
  void ServiceWrite();
  // Send time-out and dial steps; the next moment one of them is due (-1: none).
  void CheckDeadlines();
  int64_t NextDeadline() const;
  void RunDialSteps(int64_t nNow);
  bool IsCommand(uint16_t nId) const;

  mutable std::mutex m_settingsMutex;  // guards m_Settings
  CDMPort m_Settings;

  std::unique_ptr<CBaseProtocol> m_pProtocol;
  bool m_bSniffFirst = false;

  // Counts opens and closes, so that readiness seen before a message changed the line is
  // not applied to the new one.
  uint64_t m_nLineGeneration = 0;

  std::vector<uint8_t> m_sendBuffer;
  size_t m_nSendOffset = 0;  // bytes at the front already written
  int64_t m_nLastSendProgressMs = 0;
  bool m_bOverflowLogged = false;
  std::atomic<uint64_t> m_nDroppedBytes{0};

  // Dialling, carried out on this thread.
  std::atomic<bool> m_bDialPending{false};
  std::atomic<bool> m_bHangUpPending{false};
  std::atomic<bool> m_bDialled{false};
  int m_nDialStep = 0;  // 0 idle, 1 modem init written, waiting to dial
  int64_t m_nDialDueMs = 0;
  int64_t m_nHangUpDueMs = -1;
};
