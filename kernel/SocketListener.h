#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/LinkTable.h"
#include "kernel/RefusalLog.h"
#include "platform/AddressFilter.h"
#include "platform/TcpSocket.h"

class CNGSMessageQueue;

// Where the connection service listens and whom it lets in.
struct CListenerSettings {
  uint32_t nBindAddress = 0;  // 0: every local address
  uint16_t nPort = 0;
  platform::CAddressFilter allowed;  // empty: everyone
  // Handshakes at once, in all and from one address; a connection beyond them is closed at
  // once, so that silent connections of one peer cannot keep consoles out.
  uint32_t nMaxHandshakes = 64;
  uint32_t nMaxHandshakesPerAddress = 4;
  // Peers wait in the listen queue until TakePeers: a peer linked before the modules are
  // registered would have its first requests dropped for modules that are only coming.
  bool bHoldPeers = false;
};

// The connection service: accepts links from other processes of the system, does the server
// side of the handshake (reads the peer's record, sends its own) and hands each peer of the
// same link protocol version to the kernel as MSG_LINK_ACCEPTED. A peer of another version,
// or one whose record names no process of its own, is closed.
//
// With bHoldPeers the port is open from Start, so that a peer's connect succeeds and its
// failure to listen is known at once, but nothing is accepted before TakePeers: the peer's
// handshake waits in the system's listen queue (bounded by the backlog and by the peer's own
// handshake time), and no link exists that could carry a request the server cannot route yet.
//
// Every handshake runs on a thread of its own and must be done within the handshake time, so
// a client that connects and stays silent delays nobody; how many may run at once, in all and
// per address, is capped, and the refusals beyond are logged once per address and minute. The accepted socket stays here until
// the kernel takes it by the ticket of its MSG_LINK_ACCEPTED: a notice that is dropped leaks
// no socket, and Stop closes whatever was not taken.
//
// MSG_LINK_ACCEPTED: i32 peer link protocol version, byte product id, i32 role, string host
// name, i64 computer id, i32 peer IPv4 address (where the connection came from), i32 process
// id, u32 ticket.
//
// Start and Stop run on the kernel thread; TakeAccepted too. The kernel queue must outlive
// the service.
class CSocketListener {
 public:
  explicit CSocketListener(CNGSMessageQueue* pKernel);
  ~CSocketListener();
  CSocketListener(const CSocketListener&) = delete;
  CSocketListener& operator=(const CSocketListener&) = delete;

  // Before Start: who this side is and the handshake time (from the link settings), and
  // where to listen.
  void Configure(const CLinkSettings& link, const CListenerSettings& listener);

  // False with the failure text when the port cannot be had.
  bool Start(std::string& strFailure);
  void Stop();
  bool IsListening() const { return m_bListening.load(); }
  // Lets held peers in, and every later one; from any thread, once or more.
  void TakePeers();
  bool IsTakingPeers() const;
  // The port listened on (the one the system picked for port 0).
  uint16_t GetPort() const { return m_nPort; }

  // The socket of an accepted handshake; none when the ticket is unknown or taken.
  platform::CTcpSocket TakeAccepted(uint32_t nTicket);

  // Logs a refused connection ("connectionrefused") once per address and minute, those between
  // counted in the next line: the service's own refusals and the kernel's (too many links, a
  // process linked already) alike. From any thread.
  void LogRefusal(uint32_t nAddress, const std::string& strWhy);

 private:
  struct SHandshake {
    platform::CTcpSocket socket;
    uint32_t nAddress = 0;
    std::thread thread;
    std::atomic<bool> bDone{false};
  };

  void AcceptMain();
  void HandshakeMain(SHandshake* pHandshake);
  void ReapHandshakes(bool bAll);
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority);
  // Closes the connection; logged once per address and minute.
  void Refuse(platform::CTcpSocket& socket, uint32_t nAddress, const std::string& strWhy);

  CNGSMessageQueue* m_pKernel;
  CLinkSettings m_Link;
  CListenerSettings m_Settings;
  platform::CTcpListener m_Listener;
  std::atomic<bool> m_bListening{false};
  uint16_t m_nPort = 0;
  std::thread m_acceptThread;
  std::mutex m_refusalMutex;  // the accept thread, the handshakes and the kernel log refusals
  CRefusalLog m_Refusals;

  // The accept thread waits here while peers are held.
  mutable std::mutex m_gateMutex;
  std::condition_variable m_gate;
  bool m_bTakingPeers = true;

  std::mutex m_mutex;  // guards the two members below
  std::list<std::unique_ptr<SHandshake>> m_Handshakes;
  std::map<uint32_t, platform::CTcpSocket> m_Accepted;
  uint32_t m_nLastTicket = 0;
};
