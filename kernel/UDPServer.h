#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "foundation/P3Parser.h"
#include "kernel/KernelInfo.h"
#include "platform/UdpSocket.h"

class CNGSMessageQueue;

// Where discovery listens and broadcasts. Addresses are IPv4 in network byte order.
struct CUDPServerSettings {
  static constexpr uint16_t kDefaultPort = 5701;
  static constexpr uint32_t kDefaultMaxServers = 1024;

  uint32_t nBindAddress = 0;                  // every local address
  uint16_t nPort = kDefaultPort;              // 0: one the system picks (tests)
  uint32_t nBroadcastAddress = 0xFFFFFFFF;    // 255.255.255.255
  uint32_t nMaxServers = kDefaultMaxServers;  // known servers kept; more are dropped and logged
};

// Server discovery: the processes of the system find each other by UDP broadcast.
//
// A query is a P3 record of type 1 with the tags 1 to 15, all empty but tag 15, which holds
// the query id (the server time of the query). Every process that receives a query, the
// sender included, broadcasts an answer with a field for each tag of the query (1 to 15) that
// describes itself, tag 15 echoing the query id. Answers to the own last query are kept by
// the key (computer id << 16) | port, their address taken from the datagram, and each is
// reported to the kernel as MSG_SERVER_INFO; answers to another query and those of product 0
// are dropped. Each query ages every known server by one; one that has missed four queries or
// more is reported again with its age.
//
// Every datagram is decoded alone, so an answer is credited only to its own sender and a stray
// half frame never swallows the next datagram. Datagrams over 1,024 bytes are dropped.
//
// One receive thread does all receiving, answering and querying; it reaches the kernel only
// by posting to its queue. RequestQuery, SetServicePort and Stop may be called from any
// thread (the kernel's).
class CUDPServer : public CP3Parser {
 public:
  static constexpr uint16_t kRecordType = 1;
  static constexpr uint8_t kTagQueryId = 15;
  static constexpr size_t kMaxDatagram = 1024;
  // A server that has missed this many queries in a row is reported with its age.
  static constexpr uint32_t kReportAge = 4;

  // pKernel: the kernel's queue (not owned). self: what answers tell of this process; its
  // language id is read from the translation tables at each answer.
  CUDPServer(CNGSMessageQueue* pKernel, const CKernelInfo& self, const CUDPServerSettings& settings);
  ~CUDPServer() override;

  // Opens the socket and starts the receive thread, whose first turn sends a query. False with
  // "Could not start the UDP Server: " and the reason.
  bool Start(std::string& strFailure);
  void Stop();
  // The receive thread sends a query on its next turn.
  void RequestQuery();
  // The connection service's port that answers carry (it may be known only once that service
  // listens).
  void SetServicePort(uint16_t nPort) { m_nServicePort.store(nPort); }
  // The port bound; 0 before Start.
  uint16_t GetPort() const { return m_nBoundPort.load(); }

 protected:
  // Takes every queued record: a query is answered, an answer taken in. arg is the datagram's
  // source address.
  void OnRecord(uint64_t arg) override;

 private:
  void Run();
  void ReceiveDatagrams();
  void HandleRecord(CP3Record& record, uint32_t nSource);
  void SendQuery();
  void Answer(CP3Record& query);
  void TakeAnswer(CP3Record& answer, uint32_t nSource);
  void Broadcast(const std::vector<uint8_t>& bytes);
  void Report(const CKernelInfo& info);
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority);

  CNGSMessageQueue* m_pKernel;
  CKernelInfo m_Self;
  CUDPServerSettings m_Settings;
  std::atomic<uint16_t> m_nServicePort;
  std::atomic<uint16_t> m_nBoundPort{0};

  platform::CUdpSocket m_Socket;
  std::thread m_thread;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bQueryPending{true};

  // Receive thread only.
  int64_t m_nLastQueryId = 0;
  std::map<int64_t, CKernelInfo> m_KnownServers;
  bool m_bFullLogged = false;
  uint64_t m_nDroppedServers = 0;
};
