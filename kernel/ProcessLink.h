#pragma once
#include <cstdint>
#include <memory>
#include <string>

class CMessage;

// The way to another process: a server link as the kernel's tree sees it. The process that
// stands for the peer owns its link; only the kernel thread calls these operations.
//
// Send hands the message over whatever becomes of it (a link that is down drops it). Close
// ends the link once (later calls do nothing); with bNotify the link tells the kernel that it
// has closed. The destructor of an implementation must end its threads.
class CProcessLink {
 public:
  virtual ~CProcessLink() = default;

  virtual void Send(std::unique_ptr<CMessage> pMessage) = 0;
  virtual void Close(bool bNotify) = 0;
  virtual bool IsClosing() const = 0;

  // The peer as its handshake described it.
  virtual uint8_t GetPeerProductId() const = 0;
  virtual uint32_t GetPeerRole() const = 0;
  virtual std::string GetPeerHostName() const = 0;
  virtual int64_t GetPeerComputerId() const = 0;
  virtual uint32_t GetPeerAddress() const = 0;
  virtual uint32_t GetPeerProcessId() const = 0;
  // The number by which the kernel's link table knows the link; 0 for none.
  virtual uint32_t GetHandle() const { return 0; }
};
