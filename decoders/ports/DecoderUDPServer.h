#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoders/ports/PollMessageThread.h"
#include "decoders/ports/PortSettings.h"
#include "platform/UdpSocket.h"

class CPortOwner;

// The UDP decoder-command server: it broadcasts decoder commands to every decoder of the
// local network from two sockets (A: local port 5300 to 5400, B: 5303 to 5403) and hands
// every datagram that comes back to the module as MSG_DEC_UDP_DATA, with the microseconds since
// its socket's last time request (the whole counter value when there was none lately), its
// source address and port, and its receipt time on the local counter.
//
// Messages it takes (target -1, routed by the port list): 0x1000, 0x1011, 0x1012 and 0x1024
// are broadcast on both sockets; MSG_DEC_POLL_PORTS sends the poll (version, network settings
// on A, extended network settings on B, timing, timeline and device settings; 50 ms apart);
// MSG_DEC_UDP_TIME_SYNC posts MSG_DEC_SYNC_PULSE with the request's time, then broadcasts the
// time request and stamps both sockets. Commands are encoded by a P3 object of port -1. Any
// other message (such as the version request that a status record of a decoder not yet known
// calls for, which every datagram of a flood may hold) is deleted as it is posted: queued, it
// would only cost memory, and pile up while a poll holds the queue.
//
// The thread waits on both sockets and a wake-up of its queue at once, so a datagram is
// taken (and its receipt time read) as it arrives, also between the steps of a poll; the
// queue waits while a poll is being sent, so everything leaves in the order it was asked. A
// socket that cannot be made stays closed, is logged, and broadcasts on it send nothing.
//
// Intake is bounded on its own: while kMaxQueuedDatagrams datagrams wait for the module
// (CPortOwner::GetQueuedDatagrams), what arrives is read and dropped. A flood so costs a
// bounded memory and a bounded share of the module, whatever its length, and never holds up
// the decoders that connect over TCP (the listen server counts only their messages). The
// first drop is logged ("udpserver") at once, then the count of the drops once a minute while
// there are any. Once kReleaseAfterFloodMs pass without a drop, the memory the allocator kept
// from the flood is handed back to the system.
class CDecoderUDPServer : public CPollMessageThread {
 public:
  static constexpr size_t kMaxDatagram = 4096;
  static constexpr size_t kMaxQueuedDatagrams = 256;
  static constexpr int64_t kDropLogPeriodMs = 60000;
  static constexpr int64_t kReleaseAfterFloodMs = 2000;
  // A time request's stamp is forgotten when a datagram comes this long after it.
  static constexpr int64_t kStampLifeUs = 2000000;
  static constexpr int64_t kPollPauseMs = 50;
  // The bytes of MSG_DEC_UDP_DATA besides the datagram's.
  static constexpr uint32_t kUdpDataFields = 8 + 4 + 4 + 2 + 8;

  explicit CDecoderUDPServer(CPortOwner* pModule);
  ~CDecoderUDPServer() override;

  // Before Start.
  void Configure(const SDecoderUDPSettings& settings) { m_Settings = settings; }

  // Queues only the messages it acts on (see the class comment); any other is deleted at once.
  void Post(std::unique_ptr<CMessage> pMessage) override;

  // The ports bound (0 while closed); datagrams larger than kMaxDatagram, dropped whole.
  uint16_t GetLocalPortA() const { return m_nPortA.load(); }
  uint16_t GetLocalPortB() const { return m_nPortB.load(); }
  uint64_t GetDroppedDatagrams() const { return m_nDropped.load(); }
  // Datagrams dropped because kMaxQueuedDatagrams waited for the module.
  uint64_t GetOverflowDatagrams() const { return m_nOverflow.load(); }

 protected:
  void OnStart() override;
  void OnStop() override;
  void Run() override;
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override;
  // Not while a poll is being sent.
  bool CanTakeMessage() const override;

 private:
  struct SPollStep {
    uint16_t nId;
    bool bA;
    bool bB;
  };

  bool CreateUDPSocket(platform::CUdpSocket& socket, uint16_t nLocalPort);
  // Sends on the socket to its target port when it is open; with bStamp records the counter in
  // the socket's stamp first. The number of bytes sent.
  size_t Broadcast(bool bSocketA, const std::vector<uint8_t>& bytes, bool bStamp);
  void BroadcastBoth(const std::vector<uint8_t>& bytes, bool bStamp);
  void BroadcastCommand(CMessage& message);
  void BroadcastTime();
  // Sends the poll's steps that are due; the next one waits kPollPauseMs.
  void RunPollSteps();
  void ReceiveOne(bool bSocketA);
  // A datagram dropped beyond the bound: logged at once after a quiet minute, else counted.
  void NoteOverflow();
  // The drops counted since the last line, once its minute is over.
  void LogOverflowCount();

  CPortOwner* const m_pModule;
  SDecoderUDPSettings m_Settings;
  platform::CUdpSocket m_SocketA;
  platform::CUdpSocket m_SocketB;
  std::atomic<uint16_t> m_nPortA{0};
  std::atomic<uint16_t> m_nPortB{0};
  std::atomic<uint64_t> m_nDropped{0};
  std::atomic<uint64_t> m_nOverflow{0};

  // Thread only.
  int64_t m_nStampA = 0;
  int64_t m_nStampB = 0;
  size_t m_nPollStep = 0;  // the next step of a poll being sent; kPollSteps when none
  int64_t m_nPollDueMs = 0;
  bool m_bOverflowLogged = false;  // a line in the last kDropLogPeriodMs
  int64_t m_nOverflowLogMs = 0;
  uint64_t m_nOverflowUnlogged = 0;
  // After a drop: when the flood's memory is handed back, unless another drop comes first.
  bool m_bReleaseDue = false;
  int64_t m_nReleaseAtMs = 0;
  std::vector<uint8_t> m_receiveBuffer;
};
