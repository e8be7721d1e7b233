/*
 * Packs each request into a message and posts it, so the caller returns before the work is done
 * and gets no result back. Requests that carry no data go through PostRequest; the others write
 * their payload first, in the order in which the receiver has to read it. The link counters are
 * the only state changed directly here.
 */
#include "kernel/Kernel.h"

#include "kernel/MessageIds.h"

CKernel::CKernel(CNGSMessageQueue* pObserver) : m_pObserver(pObserver) {}

CKernel::~CKernel() = default;

void CKernel::ChangeLinkCount(bool bRemote, int32_t nDelta) {
  // The load and the store are two separate steps, so concurrent callers could lose a change; this
  // is why one thread alone may call it. The new count is clamped before it is stored, so readers
  // on other threads never see a negative value: 1 with a delta of -2 becomes 0.
  std::atomic<int32_t>& count = bRemote ? m_nRemoteLinks : m_nLocalLinks;
  const int32_t nNew = count.load() + nDelta;
  count.store(nNew > 0 ? nNew : 0);
}

void CKernel::PostRequest(uint16_t nId, uint16_t nToModule) {
  Post(std::make_unique<CMessage>(nId, nToModule, 0, 0));
}

void CKernel::RequestSelectLanguage(int32_t nLanguageId) {
  auto pMessage = std::make_unique<CMessage>(MSG_SELECT_LANGUAGE, 0, 0, 0);
  pMessage->WriteInt(nLanguageId);
  Post(std::move(pMessage));
}

void CKernel::RequestApplianceMode(uint32_t bEnabled) {
  auto pMessage = std::make_unique<CMessage>(MSG_SET_APPLIANCE_MODE, 0, 0, 0);
  pMessage->WriteUInt(bEnabled);
  Post(std::move(pMessage));
}

void CKernel::RequestStartStopModule(uint16_t nModuleId, bool bStart) {
  // The module concerned travels as the message's destination, not in a payload, so the handler
  // has to take the id from the address.
  PostRequest(bStart ? MSG_START_MODULE : MSG_STOP_MODULE, nModuleId);
}

void CKernel::RequestStartAllModules() { PostRequest(MSG_START_ALL_MODULES); }

void CKernel::RequestStopAllModules() { PostRequest(MSG_STOP_ALL_MODULES); }

void CKernel::RequestStopListening() { PostRequest(MSG_STOP_LISTENING); }

void CKernel::RequestOpenConnection(int32_t nAddress, uint16_t nPort) {
  auto pMessage = std::make_unique<CMessage>(MSG_OPEN_CONNECTION, 0, 0, 0);
  // Address first, then port: the reader must use the same order and widths.
  pMessage->WriteInt(nAddress);
  pMessage->WriteUShort(nPort);
  Post(std::move(pMessage));
}

void CKernel::RequestCloseAllConnections() { PostRequest(MSG_CLOSE_ALL_CONNECTIONS); }

void CKernel::RequestShutdown(uint32_t bForced) {
  auto pMessage = std::make_unique<CMessage>(MSG_SHUTDOWN_REQUEST, 0, 0, 0);
  pMessage->WriteUInt(bForced);
  Post(std::move(pMessage));
}

void CKernel::RequestRemoteShutdown(uint32_t nValue) {
  auto pMessage = std::make_unique<CMessage>(MSG_REMOTE_SHUTDOWN, 0, 0, 0);
  pMessage->WriteUInt(nValue);
  Post(std::move(pMessage));
}

void CKernel::RequestDiscovery() { PostRequest(MSG_DISCOVER_NOW); }

void CKernel::RequestSetRemote(const std::string& strRoot) {
  auto pMessage = std::make_unique<CMessage>(MSG_SET_REMOTE_ROOT, 0, 0, 0);
  pMessage->WriteString(strRoot);
  Post(std::move(pMessage));
}
