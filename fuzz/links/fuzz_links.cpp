// What a linked peer sends is outside input: the handshake record, the frame stream, and the
// payloads that the kernel's connection handlers read. The first byte chooses:
// 0 the handshake record; 1 the frame stream, fed whole and again cut where the next bytes
// say, which must read the same; 2 and above a kernel handler (by the byte) called with the
// rest as payload, as sent by a linked peer (odd byte) or made in this process (even byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/KernelLinks.h"
#include "kernel/KernelStartStop.h"
#include "kernel/KernelThread.h"
#include "kernel/LinkProtocol.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDDEEFF;
constexpr uint32_t kOwnProcess = 42;
constexpr int64_t kPeerComputer = 0x0000112233445566;
constexpr uint32_t kPeerProcess = 77;

void Check(bool b) {
  if (!b) std::abort();
}

// A peer's link that drops what it is sent.
class CQuietLink : public CProcessLink {
 public:
  void Send(std::unique_ptr<CMessage>) override {}
  void Close(bool) override { m_bClosing = true; }
  bool IsClosing() const override { return m_bClosing; }
  uint8_t GetPeerProductId() const override { return 23; }
  uint32_t GetPeerRole() const override { return 3; }
  std::string GetPeerHostName() const override { return "peer"; }
  int64_t GetPeerComputerId() const override { return kPeerComputer; }
  uint32_t GetPeerAddress() const override { return 0x0200007F; }
  uint32_t GetPeerProcessId() const override { return kPeerProcess; }
  uint32_t GetHandle() const override { return 1; }

 private:
  bool m_bClosing = false;
};

// A kernel whose thread never runs: the handlers are called here, and what they post is
// dropped.
CKernelStartStop& Kernel() {
  static CKernelStartStop* pKernel = [] {
    CKernelIdentity own;
    own.nComputerId = kOwnComputer;
    own.nProcessId = kOwnProcess;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.nRole = 0;
    return new CKernelStartStop(nullptr, own, false);
  }();
  return *pKernel;
}

void EnsurePeer(CKernelThread& kernel) {
  CComputer* pComputer = kernel.AddComputer(kPeerComputer, 0x0200007F);
  CProcess* pProcess = pComputer->GetProcess(kPeerProcess);
  if (pProcess && pProcess->GetLink() && !pProcess->GetLink()->IsClosing()) return;
  std::unique_ptr<CProcessLink> pLink = std::make_unique<CQuietLink>();
  Check(pComputer->AddAcceptedLink(pLink));
}

void FuzzHandshake(const uint8_t* data, size_t size) {
  if (size < kHandshakeSize) return;
  uint8_t bytes[kHandshakeSize];
  std::memcpy(bytes, data, kHandshakeSize);
  const CLinkHandshake h = CLinkHandshake::Decode(bytes);
  Check(h.strHostName.size() <= kHostNameField);
  h.IsValidPeerOf(kOwnComputer, kOwnProcess);
  uint8_t again[kHandshakeSize];
  h.Encode(again);
  const CLinkHandshake h2 = CLinkHandshake::Decode(again);
  Check(h2.nVersion == h.nVersion && h2.nComputerId == h.nComputerId && h2.nProcessId == h.nProcessId);
}

void FuzzFrames(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t nCutSeed = data[0];
  data += 1;
  size -= 1;
  constexpr uint32_t kCap = 1 << 16;
  CLinkFrameReader whole(kCap), cut(kCap);
  std::vector<std::unique_ptr<CMessage>> a, b;
  const size_t nWhole = whole.Feed(data, size, a);
  size_t nCut = 0;
  size_t nStep = nCutSeed % 97 + 1;
  for (size_t i = 0; i < size;) {
    const size_t n = std::min(nStep, size - i);
    nCut += cut.Feed(data + i, n, b);
    i += n;
    nStep = (nStep * 31 + 7) % 131 + 1;
  }
  Check(nWhole == nCut && whole.IsFailed() == cut.IsFailed() && a.size() == b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    Check(a[i]->m_nId == b[i]->m_nId && a[i]->m_From == b[i]->m_From && a[i]->m_To == b[i]->m_To);
    Check(a[i]->GetLength() == b[i]->GetLength() && a[i]->GetLength() <= kCap);
    Check(std::memcmp(a[i]->GetData(), b[i]->GetData(), a[i]->GetLength()) == 0);
  }
}

void FuzzHandler(uint8_t nChoice, const uint8_t* data, size_t size) {
  static const uint16_t kIds[] = {MSG_LINK_ACCEPTED, MSG_OPEN_CONNECTION, MSG_LINK_READY, MSG_LINK_CLOSED,
                                  MSG_CLOSE_CONNECTION, MSG_CLOSE_ALL_CONNECTIONS, MSG_LINK_OPENED,
                                  MSG_LINK_OPEN_FAILED, MSG_PEER_KERNEL_INFO, MSG_TIMER_SUBSCRIBE,
                                  MSG_HOTKEY_REGISTER, MSG_ERROR_REPORT, MSG_MODULE_ANNOUNCE,
                                  MSG_SET_REMOTE_ROOT, MSG_SHUTDOWN_REQUEST};
  CKernelThread& kernel = Kernel().GetKernel();
  EnsurePeer(kernel);
  const uint16_t nId = kIds[(nChoice / 2) % (sizeof kIds / sizeof kIds[0])];
  const bool bFromPeer = nChoice & 1;
  CKernelThread::Handler handler = kernel.GetHandler(nId);
  if (!handler) return;
  auto pMessage = std::make_unique<CMessage>(nId, CModuleAddress(0, 0, 0));
  pMessage->m_From = bFromPeer ? CModuleAddress(5, kPeerProcess, kPeerComputer) : CModuleAddress(0, 0, 0);
  pMessage->WriteBytes(data, static_cast<uint32_t>(size));
  pMessage->Rewind();
  handler(std::move(pMessage));
  // A peer never reaches the own process's tree, and its records stay within their cap.
  CComputer* pLocal = kernel.GetLocalComputer();
  Check(pLocal->GetLocalProcess() && pLocal->GetProcess(kOwnProcess) == pLocal->GetLocalProcess());
  if (CComputer* pPeer = kernel.FindComputer(kPeerComputer))
    if (CProcess* pProcess = pPeer->GetProcess(kPeerProcess))
      Check(static_cast<size_t>(pProcess->GetModules().GetCount()) <= CKernelLinks::kMaxPeerModules);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0]) {
    case 0: FuzzHandshake(data + 1, size - 1); break;
    case 1: FuzzFrames(data + 1, size - 1); break;
    default: FuzzHandler(static_cast<uint8_t>(data[0] - 2), data + 1, size - 1); break;
  }
  return 0;
}
