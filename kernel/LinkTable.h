#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kernel/LinkBacklog.h"
#include "kernel/LinkProtocol.h"
#include "platform/AddressFilter.h"

class CSocketPair;

// How the links of one kernel behave: who this side is in the handshake, and the limits.
struct CLinkSettings {
  // This side's handshake.
  uint32_t nLinkVersion = kLinkProtocolVersion;
  uint8_t nProductId = 0;
  uint32_t nRole = 0;
  int64_t nComputerId = 0;
  uint32_t nProcessId = 0;
  uint32_t nAddress = 0;  // own IPv4 address: an outgoing link to it goes to 127.0.0.1
  std::string strHostName;

  // The reader's turn: its longest wait for data, and the clock of the keep-alive (a keep-alive
  // after 5 turns without data, the link given up after 30).
  int64_t nTurnMillis = 1000;
  // Connect and handshake, each.
  int64_t nHandshakeMillis = 5000;
  // A writer whose peer takes nothing for this long gives the link up.
  int64_t nSendStallMillis = 30000;
  // The largest payload a frame may announce; a larger one closes its link.
  uint32_t nMaxFrame = 256u << 20;
  // Bytes that may wait to be sent to one peer: beyond them the link reads nothing more from
  // the peer until it has taken enough; beyond them plus the largest frame the link is given up.
  uint64_t nSendBound = 64u << 20;
  // Bytes of File Server replies that may wait on all links together: beyond them the File
  // Server answers no linked peer until the links have taken enough.
  uint64_t nFileTotal = 256u << 20;
  // Links at once, pending ones included.
  uint32_t nMaxLinks = 64;
  // The peer addresses that may command this server ("PeerCommandsAllow"); every link stamps
  // its verdict on what it reads. Empty: every address.
  platform::CAddressFilter peerCommandsAllowed;

  // This side's handshake record.
  CLinkHandshake GetHandshake() const {
    CLinkHandshake own;
    own.nVersion = nLinkVersion;
    own.nProductId = nProductId;
    own.nRole = nRole;
    own.nComputerId = nComputerId;
    own.nProcessId = nProcessId;
    own.strHostName = strHostName;
    return own;
  }
};

// The kernel's table of its links: a link is known to the kernel's handlers by a handle, a
// number that never names a freed object. Links register at construction and leave at
// destruction; a notice whose handle is no longer here finds nothing.
//
// The table also owns the outgoing links that are still connecting, until the kernel takes
// one into its tree or deletes it.
//
// Only the kernel thread uses the table (links leave it on the thread that deletes them,
// which is the kernel thread or the kernel's destruction after its thread has stopped).
class CLinkTable {
 public:
  CLinkTable();
  ~CLinkTable();
  CLinkTable(const CLinkTable&) = delete;
  CLinkTable& operator=(const CLinkTable&) = delete;

  // A fresh handle, never 0 and never one in use.
  uint32_t Add(CSocketPair* pLink);
  void Remove(uint32_t nHandle);
  CSocketPair* Find(uint32_t nHandle) const;
  // Links that are not closing, pending ones included.
  size_t GetLiveCount() const;
  size_t GetCount() const { return m_Links.size(); }

  // Keeps an outgoing link while it connects.
  void KeepPending(std::unique_ptr<CSocketPair> pLink);
  // Hands a pending link over; null when the handle is not a pending link.
  std::unique_ptr<CSocketPair> TakePending(uint32_t nHandle);
  // Closes and deletes every pending link.
  void DeletePending();

  CLinkSettings& GetSettings() { return m_Settings; }
  const CLinkSettings& GetSettings() const { return m_Settings; }
  // What all links' File Server replies hold together, made with the settings' total when the
  // first link asks for it.
  const std::shared_ptr<CLinkTotal>& GetFileTotal();

 private:
  std::shared_ptr<CLinkTotal> m_pFileTotal;
  std::map<uint32_t, CSocketPair*> m_Links;
  std::map<uint32_t, std::unique_ptr<CSocketPair>> m_Pending;
  uint32_t m_nLastHandle = 0;
  CLinkSettings m_Settings;
};
