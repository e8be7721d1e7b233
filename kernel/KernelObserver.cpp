/*
 * Turns kernel events into calls on the host. Posting queues a message and signals the host, which
 * later hands each message to DispatchObserverMessage on its own thread; there the payload is read
 * in full before the matching operation is called. The same object owns the kernel that posts to
 * it, so its end has to stop the kernel while the queue can still take messages.
 */
#include "kernel/KernelObserver.h"

#include "foundation/DebugPrint.h"
#include "kernel/KernelIdentity.h"
#include "kernel/KernelInfo.h"
#include "kernel/KernelStartStop.h"
#include "kernel/KernelThread.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"

// Source and destination are both (0, 0, 0). The caller appends the payload, in the order
// DispatchObserverMessage reads it.
std::unique_ptr<CMessage> CreateHostMessage(uint16_t nId) {
  auto pMessage = std::make_unique<CMessage>(nId, CModuleAddress(0, 0, 0));
  pMessage->SetSource(CModuleAddress(0, 0, 0));
  return pMessage;
}

CKernelObserver::CKernelObserver() = default;

CKernelObserver::~CKernelObserver() {
  // A host deletes its kernel before its own end; this only catches one that did not. The
  // kernel's last posts then only queue: the host's operations are gone.
  m_bClosing.store(true);
  // Deleted here, not left to the member's own destruction: m_bClosing is declared after m_pKernel
  // and would be destroyed first, while Post still reads it for the kernel's last messages.
  DeleteKernel();
}

// The message is queued before the signal, so a host that wakes at once finds it. A null message
// gives no signal.
void CKernelObserver::Post(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  CNGSMessageQueue::Post(std::move(pMessage));
  if (!m_bClosing.load()) OnMessagePosted();
}

CKernelThread* CKernelObserver::CreateKernel() {
  CPackage* pPackage = CPackage::GetInstance();
  if (!pPackage) return nullptr;
  return CreateKernel(CKernelIdentity::FromPackage(*pPackage));
}

// With a kernel already there, the result is null, not the existing kernel, which stays untouched.
CKernelThread* CKernelObserver::CreateKernel(const CKernelIdentity& own) {
  if (m_pKernel) return nullptr;
  m_pKernel = std::make_unique<CKernelStartStop>(this, own);
  return &m_pKernel->GetKernel();
}

// reset() empties the pointer before it destroys the object, so GetKernel gives null while the
// kernel is still stopping.
void CKernelObserver::DeleteKernel() { m_pKernel.reset(); }

CKernelThread* CKernelObserver::GetKernel() const { return m_pKernel ? &m_pKernel->GetKernel() : nullptr; }

int CKernelObserver::DispatchObserverMessage(CMessage& message) {
  message.Rewind();
  message.ClearFailed();
  // Called after the last read of a payload, so one check covers all its fields. A
  // MSG_HOST_PUMP_MODULE with a single byte, for example, fails in GetUShort and OnPumpModule is
  // not called.
  auto Short = [&message]() {
    if (!message.IsFailed()) return false;
    DebugPrint("Host message 0x%08X dropped: its payload of %u bytes is short\r\n", message.m_nId,
               message.GetLength());
    return true;
  };
  switch (message.m_nId) {
    case MSG_HOST_KERNEL_READY: {
      const int64_t nComputerId = message.GetInt64();
      if (!Short()) OnKernelReady(nComputerId);
      break;
    }
    case MSG_HOST_SERVER_INFO: {
      CKernelInfo info;
      info.Serialize(message, true);
      if (!Short()) OnKernelInfo(info);
      break;
    }
    case MSG_HOST_PUMP_MODULE: {
      const uint16_t nModuleId = message.GetUShort();
      if (!Short()) OnPumpModule(nModuleId);
      break;
    }
    case MSG_HOST_PEER_CONNECTED:
    case MSG_HOST_PEER_DISCONNECTED: {
      // Each field is read in its own statement because C++ does not fix the order in which call
      // arguments are evaluated; reads inside the call could swap fields.
      const uint8_t nProductId = message.GetByte();
      const uint32_t nRole = message.GetUInt();
      const std::string strHostName = message.GetString();
      const int64_t nComputerId = message.GetInt64();
      const uint32_t nAddress = message.GetUInt();
      const uint32_t nProcessId = message.GetUInt();
      if (Short()) break;
      if (message.m_nId == MSG_HOST_PEER_CONNECTED)
        OnConnected(nProductId, nRole, strHostName, nComputerId, nAddress, nProcessId);
      else
        OnDisconnected(nProductId, nRole, strHostName, nComputerId, nAddress, nProcessId);
      break;
    }
    case MSG_HOST_CONNECT_FAILED: {
      const uint32_t nAddress = message.GetUInt();
      if (!Short()) OnConnectionFailed(nAddress);
      break;
    }
    case MSG_HOST_MODULE_INITIALISED: {
      const uint16_t nModuleId = message.GetUShort();
      if (!Short()) OnModuleInitialised(nModuleId);
      break;
    }
    case MSG_HOST_QUIT:
      OnQuit();
      break;
    case MSG_HOST_VERSION_MISMATCH: {
      const uint32_t nAddress = message.GetUInt();
      const uint32_t nVersion = message.GetUInt();
      if (!Short()) OnVersionMismatch(nAddress, nVersion);
      break;
    }
    case MSG_HOST_LANGUAGE_CHANGED: {
      const int32_t nLanguageId = message.GetInt();
      if (!Short()) OnLanguageChanged(nLanguageId);
      break;
    }
    default:
      DebugPrint("Message 0x%08X not implemented (0x%04X -> 0x%04X)!\r\n", message.m_nId, message.m_From.nModuleId,
                 message.m_To.nModuleId);
      break;
  }
  return 0;
}
