#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/NGSMessageQueue.h"
#include "kernel/RefusalLog.h"
#include "decoders/ports/PortSettings.h"
#include "platform/TcpSocket.h"
#include "platform/WakeUp.h"

class CMessage;
class CP3Protocol;
class CPortOwner;

// One decoder that connected to the listen server, with its P3 protocol object: its records
// carry the connection number as their port number. Belongs to the listen thread.
class CCommunicationSocket {
 public:
  CCommunicationSocket(CPortOwner* pModule, int32_t nNumber, platform::CTcpSocket socket, uint32_t nPeerAddress);
  ~CCommunicationSocket();
  CCommunicationSocket(const CCommunicationSocket&) = delete;
  CCommunicationSocket& operator=(const CCommunicationSocket&) = delete;

  // One receive of what is there (at most 8192 bytes), fed to the protocol. A receive that
  // fails or finds the connection closed clears alive. False when nothing was there.
  bool Receive(int64_t nNowMs);
  // Writes what the socket takes now of the send buffer; a failure clears alive.
  void Send(int64_t nNowMs);
  // Encodes a command and appends its bytes; a command that would pass kMaxSendBuffer is
  // dropped (counted).
  void SendCommand(CMessage& message);

  int32_t GetNumber() const { return m_nNumber; }
  uint32_t GetPeerAddress() const { return m_nPeerAddress; }
  bool IsAlive() const { return m_bAlive; }
  void SetDead() { m_bAlive = false; }
  // Its loss was posted to the module (MSG_DEC_CONNECTION_LOST): once only.
  bool IsLossPosted() const { return m_bLossPosted; }
  void SetLossPosted() { m_bLossPosted = true; }
  bool HasPending() const { return m_nSendOffset < m_sendBuffer.size(); }
  int GetHandle() const { return m_Socket.GetHandle(); }
  int64_t GetLastReceiveMs() const { return m_nLastReceiveMs; }
  // Bytes wait that the server holds back (the module is busy): the decoder is not idle.
  void NoteWaiting(int64_t nNowMs) { m_nLastReceiveMs = nNowMs; }
  int64_t GetLastSendProgressMs() const { return m_nLastSendProgressMs; }

  static constexpr size_t kReadBlock = 8192;
  static constexpr size_t kMaxSendBuffer = 1 << 20;

 private:
  const int32_t m_nNumber;
  platform::CTcpSocket m_Socket;
  const uint32_t m_nPeerAddress;
  bool m_bAlive = true;
  bool m_bLossPosted = false;
  std::unique_ptr<CP3Protocol> m_pProtocol;
  std::vector<uint8_t> m_sendBuffer;
  size_t m_nSendOffset = 0;
  int64_t m_nLastReceiveMs = 0;
  int64_t m_nLastSendProgressMs = 0;
};

// The decoder listen server: decoders connect to it and are served like ports, each with a
// P3 protocol object of its own (CCommunicationSocket). Connection numbers count up from
// 0x80000000, so they are negative, never -1 and never one in use; the commands of the
// Decoder Manager whose target is such a number reach that connection.
//
// One thread waits on the listening socket, every connection and a wake-up at once, so any
// number of decoders is read, each by one receive per readiness, and none holds up another:
// sends take only what a socket takes now. A connection is closed when its decoder closes it,
// a receive or send fails, nothing arrives for the idle time-out (decoders report every second),
// or its decoder takes no byte of what is queued within the send time-out; each close is
// posted to the module as MSG_DEC_CONNECTION_LOST with the connection number, after the
// connection's last record. A connection whose peer closed it (or reset it) is read to its end
// before any other in a pass, and its loss posted before anything read after it: a decoder that
// closes its connection and opens another is heard on the new one only after the old one's
// loss, never as a second voice while it seems still connected. A peer outside
// the allow-list, beyond the connection cap, or whose address holds its share of the
// connections already, is closed at once; each address's refusals are logged once a minute.
//
// Commands (SendToConnection) may come from any thread: they are queued, and encoded and
// sent on the listen thread, which alone uses the connections' protocol objects.
//
// What the connections send is read only while the module has taken what was read before:
// with kMaxQueuedRecords decoder messages waiting in its queue (CPortOwner::
// GetQueuedDecoderMessages), no connection is read until it has taken some, so a flood waits
// in the system's buffers and its senders' (TCP flow control), never in memory, and the module
// is never more than that many records (and one read) behind. The connections are read in
// turn, each pass starting after the last one read, so a decoder that sends little is read as
// soon as the module can take it, however many others send.
class CListenThread {
 public:
  static constexpr int32_t kFirstNumber = INT32_MIN;  // 0x80000000
  // Commands taken between two services of the connections.
  static constexpr size_t kCommandsPerPass = 256;
  // Connections accepted in one pass.
  static constexpr size_t kAcceptsPerPass = 64;
  // Decoder messages waiting in the module's queue beyond which nothing more is read.
  static constexpr size_t kMaxQueuedRecords = 4096;
  // How often a server that holds back looks whether the module has taken enough.
  static constexpr int64_t kBusyWaitMs = 5;

  explicit CListenThread(CPortOwner* pModule);
  virtual ~CListenThread();
  CListenThread(const CListenThread&) = delete;
  CListenThread& operator=(const CListenThread&) = delete;

  // Before Start.
  void Configure(const SListenSettings& settings);
  // Logs "listenthread" / "Starting TCP/IP server (Port %d).", listens and starts the
  // thread. A port that cannot be had is logged and gives false; decoders then cannot
  // connect in.
  virtual bool Start();
  // Closes every connection and ends the thread; bounded, since the thread never blocks but
  // in its wait. Logs "Stopping TCP/IP server." when the server ran.
  virtual void Stop();

  // A command whose target (the payload's first i32) is a connection number. Any thread;
  // owns the message. A command for a number without a connection is deleted unsent.
  void SendToConnection(std::unique_ptr<CMessage> pMessage);
  // Closes the connection (its loss is posted as for any other close). Any thread.
  void CloseConnection(int32_t nNumber);

  // The peer address (host order) of the connection with that number, from its acceptance
  // until the module, having handled its loss (MSG_DEC_CONNECTION_LOST, posted after the
  // connection's last record), forgets it; 0 when there is none. Any thread.
  uint32_t GetPeerAddress(int32_t nNumber) const;
  void ForgetPeer(int32_t nNumber);

  // The port listened on (the one the system picked for 0); 0 when not listening.
  uint16_t GetPort() const { return m_nBoundPort.load(); }
  size_t GetConnectionCount() const { return m_nConnections.load(); }

 private:
  void ThreadLoop();
  void Accept();
  // False when no connection was waiting.
  bool AcceptOne();
  void TakeCommands();
  int32_t NextNumber();
  // Removes dead connections and posts their loss.
  void Reap();
  // Posts the loss of a dead connection, once.
  void PostLoss(CCommunicationSocket& connection);
  // Reads a connection whose peer closed it to its end and posts its loss; false when the
  // module became busy first (the rest waits for the next pass).
  bool ReadToEnd(CCommunicationSocket& connection, int64_t nNowMs);
  // The module has kMaxQueuedRecords decoder messages or more still to take; the first time
  // after it had not, that is logged (once a minute at most).
  bool IsModuleBusy();
  // Serves the wake-up alone while the module is busy.
  void WaitWhileBusy();
  void Log(const std::string& strText, uint8_t nPriority) const;
  // A line about a connection's peer (network order): the module may count repeated ones.
  void LogAbout(uint32_t nPeer, const std::string& strText, uint8_t nPriority) const;
  void Refuse(uint32_t nPeer, const std::string& strWhy);

  CPortOwner* const m_pModule;
  SListenSettings m_Settings;
  platform::CTcpListener m_Listener;
  std::thread m_thread;
  std::atomic<bool> m_bKeepRunning{false};
  std::atomic<uint16_t> m_nBoundPort{0};
  std::atomic<size_t> m_nConnections{0};
  platform::CWakeUp m_Wake;
  CNGSMessageQueue m_Commands;

  // The connections' peers by number, for other threads.
  mutable std::mutex m_PeersMutex;
  std::map<int32_t, uint32_t> m_Peers;

  // Listen thread only, in the order of acceptance.
  std::vector<std::unique_ptr<CCommunicationSocket>> m_Connections;
  std::map<int32_t, CCommunicationSocket*> m_ByNumber;
  int32_t m_nNextNumber = kFirstNumber;
  // Where the next pass starts reading.
  size_t m_nNextRead = 0;
  bool m_bModuleBusy = false;
  CRefusalLog m_BusyLog;
  CRefusalLog m_Refusals;
};
