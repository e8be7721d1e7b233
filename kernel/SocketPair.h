#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/LinkBacklog.h"
#include "kernel/LinkTable.h"
#include "kernel/NGSMessageQueue.h"
#include "kernel/ProcessLink.h"
#include "platform/TcpSocket.h"

// A server link: one TCP connection to another process of the system. Both ends run this
// code. After the handshake records (one each way), every message is one frame.
//
// Threads: a writer sends what the kernel posts to the link's queue (this queue), batching
// what is queued into as few sends as the socket takes, File Server replies one at a time after
// the rest (a reply goes whole once begun, and views send what they hold between two replies,
// CLinkBacklog); a reader turns received frames into
// messages for the kernel; a connect thread makes an outgoing link's connection and
// handshake. What a peer sends speaks only for the peer: a frame's source process and
// computer become the link's peer, each message carries the link's own address (the accepted
// socket's, or the one connected to) with the settings' verdict on it as its origin, and frames
// carrying the kernel's own link notices are dropped and logged.
//
// Keep-alive: the reader waits one turn at a time (a second by default); after 5, 10, 15, 20
// and 25 silent turns it sends MSG_LINK_KEEPALIVE with a payload, which the peer answers with
// an empty one, and after 30 it gives the link up. A turn is silent when the peer neither sent
// anything nor took any of the messages sent to it (keep-alives aside): a peer that takes what
// waits for it is alive, however long the keep-alive waits behind that in the queue.
//
// What waits to be sent is bounded (CLinkBacklog, "LinkSendBound"), and logged the first time
// it goes over: the File Server holds the peer's requests while more waits, and the reader counts
// them until they are answered. The reader takes nothing more from the peer while that hold is
// full, or while more than the bound waits besides File Server replies, so a peer that asks and
// does not read stops itself, while one that downloads a large file is still heard. The pause
// does not count as silence; it ends when the peer has taken enough for a request to be answered
// or the rest to be within the bound, or with the link (the stall time, or more waiting than the
// bound plus the frame cap). The first pause is logged.
//
// The link stops on its own (peer gone, silence, a peer that has taken none of what it was sent
// for the stall time, whether a send waits for it or the socket holds it all, a frame above the
// size cap, too much waiting to be sent): the reader then posts
// MSG_CLOSE_CONNECTION (i64 peer computer id, i32 peer process id, u32 link handle) to the
// kernel, which closes and deletes it. Close runs on the kernel thread, never on the link's own
// threads; it shuts the socket down first, so no wait can hang on the peer.
//
// The kernel queue and the table must outlive the link.
class CSocketPair : public CNGSMessageQueue, public CProcessLink {
 public:
  // Turns without data before a keep-alive, and before the link is given up.
  static constexpr uint32_t kKeepAliveTurns = 5;
  static constexpr uint32_t kSilenceTurns = 30;

  // The peer as far as it is known; an outgoing link learns the rest from the handshake. The
  // link registers with the table and takes its settings from it.
  CSocketPair(uint8_t nPeerProductId, uint32_t nPeerRole, const std::string& strPeerHostName, int64_t nPeerComputerId,
              uint32_t nPeerAddress, uint32_t nPeerProcessId, CNGSMessageQueue* pKernel, CLinkTable* pTable);
  ~CSocketPair() override;

  // Starts the connect thread towards the peer's address (127.0.0.1 for the own address) and
  // port. False when the link has a socket or a connect already, or the thread cannot start.
  bool StartConnect(uint16_t nPort);
  // Takes an accepted connection whose handshake is done and starts reading and writing.
  // False, with the socket closed, when the link has one already or its threads cannot start.
  bool Accept(platform::CTcpSocket socket);

  // CProcessLink.
  void Send(std::unique_ptr<CMessage> pMessage) override { Post(std::move(pMessage)); }
  void Close(bool bNotify) override;
  bool IsClosing() const override { return m_bClosing.load(); }
  uint8_t GetPeerProductId() const override { return m_nPeerProductId; }
  uint32_t GetPeerRole() const override { return m_nPeerRole; }
  std::string GetPeerHostName() const override { return m_strPeerHostName; }
  int64_t GetPeerComputerId() const override { return m_nPeerComputerId; }
  uint32_t GetPeerAddress() const override { return m_nPeerAddress; }
  uint32_t GetPeerProcessId() const override { return m_nPeerProcessId; }

  // A message for the peer, charged on the backlog; dropped once the close has begun.
  void Post(std::unique_ptr<CMessage> pMessage) override;
  const std::shared_ptr<CLinkBacklog>& GetBacklog() const { return m_pBacklog; }

  uint32_t GetHandle() const override { return m_nHandle; }
  uint32_t GetPeerVersion() const { return m_nPeerVersion.load(); }
  uint16_t GetPort() const { return m_nPort; }
  bool IsRunning() const { return m_bRunning.load(); }
  CLinkRecord GetRecord() const;

  uint64_t GetFramesSent() const { return m_nFramesSent.load(); }
  uint64_t GetFramesReceived() const { return m_nFramesReceived.load(); }
  uint64_t GetSendFailures() const { return m_nSendFailures.load(); }
  uint64_t GetReceiveFailures() const { return m_nReceiveFailures.load(); }

  // A log item of module 0 about this link, posted to the kernel.
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority);
  // A link notice with the link record, posted to the kernel.
  void PostLinkRecord(uint16_t nId);

 private:
  void ConnectMain();
  void ReaderMain();
  void WriterMain();
  // Whether the File Server reply of that length that waits next may begin: once nothing else is
  // on its way to the peer and no view holds rows for it, or, whatever waits, once it has waited
  // (since the time set from -1 at the first call) as long as the link takes to carry it, a while
  // at most.
  bool ReplyMayBegin(uint64_t nLength, int64_t& nWaitingSince) const;
  bool StartThreads();
  // One received message: a keep-alive is answered here, a frame no peer may send is dropped;
  // the rest is returned, stamped with where it came from, for the kernel.
  std::unique_ptr<CMessage> OnReceived(std::unique_ptr<CMessage> pMessage);
  // Posts the message to the kernel; false, keeping it, while more than the bound waits besides
  // file replies, or when it is a File Server request and the File Server's hold of this peer
  // is full.
  bool Deliver(std::unique_ptr<CMessage>& pMessage);
  // With a payload the peer answers it.
  std::unique_ptr<CMessage> MakeKeepAlive(bool bWithPayload) const;
  void PostKeepAlive(bool bWithPayload);
  // Lets the backlog see what the socket holds that the peer has not taken.
  void WatchPeer();
  // The system tries again within seconds what a drop lost, and keeps trying while the link lives.
  void BoundRetransmits(platform::CTcpSocket& socket) const;
  void StopRunning();
  void PostCloseConnection();
  void PostToKernel(std::unique_ptr<CMessage> pMessage);
  // The reader's turn while it reads nothing (the File Server's hold of this peer is full, or
  // more than the bound waits besides file replies): logged once, then one wait for room.
  void PauseReading(bool bHoldFull, uint64_t nWakes);
  // "failsent" for a peer that took nothing of what it was sent for the send time; once.
  void LogSendStall();

  CNGSMessageQueue* m_pKernel;
  CLinkTable* m_pTable;
  const CLinkSettings m_Settings;
  uint32_t m_nHandle = 0;
  const std::shared_ptr<CLinkBacklog> m_pBacklog;
  std::atomic<bool> m_bBoundLogged{false};
  std::atomic<bool> m_bPauseLogged{false};
  std::atomic<bool> m_bOverflowLogged{false};
  std::atomic<bool> m_bStallLogged{false};

  // Written by the connect thread before MSG_LINK_OPENED, fixed afterwards.
  uint8_t m_nPeerProductId;
  uint32_t m_nPeerRole;
  std::string m_strPeerHostName;
  int64_t m_nPeerComputerId;
  uint32_t m_nPeerAddress;
  uint32_t m_nPeerProcessId;
  // The peer's address is fixed from construction; so is this verdict on it.
  const bool m_bPeerCommandsAllowed;
  std::atomic<uint32_t> m_nPeerVersion{0};
  uint16_t m_nPort = 0;

  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bClosing{false};
  std::atomic<bool> m_bWasUp{false};
  std::mutex m_socketMutex;  // the socket's creation against Close's shutdown
  platform::CTcpSocket m_Socket;
  std::atomic<int> m_nSocketHandle{-1};  // for log texts

  std::thread m_connectThread;
  std::thread m_readerThread;
  std::thread m_writerThread;

  // Where, on the socket's count of bytes sent, the last message that is no keep-alive ends.
  std::atomic<uint64_t> m_nDataEnd{0};
  // Where the batch the writer is sending begins on that count, kNoBatch between batches: the
  // batch's messages are still charged on the backlog, so only what lies before it counts as
  // held by the socket.
  static constexpr uint64_t kNoBatch = UINT64_MAX;
  std::atomic<uint64_t> m_nBatchStart{kNoBatch};
  // The length of the File Server reply the writer is sending (it goes whole once begun); 0
  // between replies.
  std::atomic<uint64_t> m_nFileBegun{0};
  // The keep-alives with a payload the peer has not answered yet, by where they end on the
  // socket's count of bytes sent, oldest first. The peer answers each once its reader has come to
  // it, so an answer shows what it read, where an acknowledgement shows only what its system took:
  // a console that reads slowly behind a large receive buffer acknowledges megabytes it will read
  // minutes later. Trusted once the peer has answered one; at most kMaxProbes, the oldest dropped
  // (a peer that leaves them unanswered is then only thought to have read more).
  static constexpr size_t kMaxProbes = 16;
  std::mutex m_probeMutex;
  std::deque<uint64_t> m_probeEnds;
  std::atomic<bool> m_bPeerAnswers{false};
  // What the peer sent in all, as the reader received it, and whether the reader reads nothing
  // more for now (PauseReading).
  std::atomic<uint64_t> m_nBytesReceived{0};
  std::atomic<bool> m_bReadingPaused{false};
  std::atomic<uint64_t> m_nFramesSent{0};
  std::atomic<uint64_t> m_nFramesReceived{0};
  std::atomic<uint64_t> m_nSendFailures{0};
  std::atomic<uint64_t> m_nReceiveFailures{0};
  uint32_t m_nRefusedFrames = 0;  // reader only
};

// Opens a link to a server: an outgoing link for a peer not yet described (product 255, role
// 3, no host name, computer id 0x7FFFFFFFFFFFFFFF, process id 0xFFFFFFFF) that the table keeps
// while it connects. The kernel takes it into its tree on MSG_LINK_OPENED. False, deleting the
// link, when its connect cannot start.
class CKernelThread;
bool CreateOutgoingLink(CKernelThread& kernel, uint32_t nAddress, uint16_t nPort);
