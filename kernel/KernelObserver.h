#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/NGSMessageQueue.h"

class CKernelInfo;
class CKernelStartStop;
class CKernelThread;
struct CKernelIdentity;

// The host's queue: the kernel never calls the host (the main thread) directly but posts host
// messages here, and the host drains the queue on its own thread and hands each message to
// DispatchObserverMessage, which unpacks the payload and calls one of the operations below.
// The host derives from this class and overrides what it needs; the defaults do nothing.
//
// Host messages (addressed to module 0, process 0, computer 0):
//   MSG_HOST_KERNEL_READY        int64 own computer id
//   MSG_HOST_SERVER_INFO         a server info record (CKernelInfo)
//   MSG_HOST_PUMP_MODULE         u16 module id
//   MSG_HOST_PEER_CONNECTED      byte product id, i32 role, string host name, int64 computer id,
//                                i32 IPv4 address, i32 process id
//   MSG_HOST_CONNECT_FAILED      i32 IPv4 address, u32 port (the port is not passed on)
//   MSG_HOST_PEER_DISCONNECTED   as MSG_HOST_PEER_CONNECTED
//   MSG_HOST_MODULE_INITIALISED  u16 module id
//   MSG_HOST_QUIT                none
//   MSG_HOST_VERSION_MISMATCH    i32 peer IPv4 address, i32 peer link protocol version
//   MSG_HOST_LANGUAGE_CHANGED    i32 language id
// Any other id (MSG_HOST_CLOCK_SYNCED among them) only gives the debug line of an unknown
// message. A message whose payload is short is dropped with a debug line; no operation sees
// half a message.
//
// The kernel made by CreateKernel belongs to the observer until DeleteKernel or the
// observer's end, so it is deleted exactly once. Posts come from any thread; OnMessagePosted
// runs on the posting thread, DispatchObserverMessage and everything it calls on the host's
// thread, as do CreateKernel and DeleteKernel.
class CKernelObserver : public CNGSMessageQueue {
 public:
  CKernelObserver();
  ~CKernelObserver() override;

  // Queues the message, then OnMessagePosted.
  void Post(std::unique_ptr<CMessage> pMessage) override;
  virtual void OnMessagePosted() = 0;
  // The kernel's services run; the host registers the modules.
  virtual void OnKernelReady(int64_t nComputerId) = 0;
  virtual void OnPumpModule(uint16_t /*nModuleId*/) {}
  virtual void OnConnected(uint8_t /*nProductId*/, uint32_t /*nRole*/, const std::string& /*strHostName*/,
                           int64_t /*nComputerId*/, uint32_t /*nAddress*/, uint32_t /*nProcessId*/) {}
  virtual void OnConnectionFailed(uint32_t /*nAddress*/) {}
  virtual void OnDisconnected(uint8_t /*nProductId*/, uint32_t /*nRole*/, const std::string& /*strHostName*/,
                              int64_t /*nComputerId*/, uint32_t /*nAddress*/, uint32_t /*nProcessId*/) {}
  virtual void OnModuleInitialised(uint16_t /*nModuleId*/) {}
  // The last module has stopped: the host ends its loop.
  virtual void OnQuit() {}
  virtual void OnVersionMismatch(uint32_t /*nAddress*/, uint32_t /*nLinkVersion*/) {}
  // The record lives only during the call.
  virtual void OnKernelInfo(const CKernelInfo& /*info*/) {}
  virtual void OnLanguageChanged(int32_t /*nLanguageId*/) {}
  // Reads the message from the start of its payload; the caller keeps and deletes it.
  // Always 0.
  virtual int DispatchObserverMessage(CMessage& message);

  // Creates the kernel for this observer, on the program's product record; its thread starts
  // at once. Null when there is a kernel already or no product record.
  CKernelThread* CreateKernel();
  // The same on the given identity (several kernels in one process, as tests run them).
  CKernelThread* CreateKernel(const CKernelIdentity& own);
  // Stops and deletes the kernel: it saves its configuration, stops its services and ends
  // its modules' threads. Nothing happens when there is none.
  void DeleteKernel();
  CKernelThread* GetKernel() const;
  CKernelStartStop* GetKernelStartStop() const { return m_pKernel.get(); }

 private:
  std::unique_ptr<CKernelStartStop> m_pKernel;
  // Set while the observer ends, when the host's operations are gone.
  std::atomic<bool> m_bClosing{false};
};

// An empty host message with the given id, addressed to (0, 0, 0).
std::unique_ptr<CMessage> CreateHostMessage(uint16_t nId);
