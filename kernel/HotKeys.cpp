/*
 * Maps claimed key codes to the modules that own them and turns key presses into messages to those
 * owners. Register messages change the table; a press travels from HookKeyEvent to the installed
 * object, through the owner lookup and the repeat filter, into the kernel queue. The dispatch lock
 * is held for that whole path and is taken first; the table lock is released again before the
 * filter's lock is taken.
 */
#include "kernel/HotKeys.h"

#include <memory>
#include <mutex>

#include "foundation/DebugPrint.h"
#include "kernel/MessageIds.h"
#include "kernel/NGSMessageQueue.h"
#include "kernel/Package.h"
#include "platform/Clock.h"

namespace {

// The installed table, and the lock that a key's dispatch holds: removal waits for a
// dispatch in progress, so a table is never used after its removal, whatever thread
// delivers the keys.
std::mutex g_dispatchMutex;
CKernelHooks* g_pInstalled = nullptr;

int64_t ServerNow() {
  CPackage* pPackage = CPackage::GetInstance();
  return pPackage ? pPackage->GetServerTime() : platform::WallMicros();
}

}  // namespace

CKernelHooks::CKernelHooks(CNGSMessageQueue* pKernel) : m_pKernel(pKernel) {}

// Within a destructor this call runs the Remove of this class, even if a derived class overrides
// it.
CKernelHooks::~CKernelHooks() { Remove(); }

bool CKernelHooks::Install() {
  std::lock_guard<std::mutex> lock(g_dispatchMutex);
  g_pInstalled = this;
  return true;
}

void CKernelHooks::Remove() {
  std::lock_guard<std::mutex> lock(g_dispatchMutex);
  // Another object may have been installed since; its installation must survive this removal.
  if (g_pInstalled == this) g_pInstalled = nullptr;
}

void CKernelHooks::OnHotKeyMessage(CMessage& message) {
  message.Rewind();
  uint32_t bRegister = 0;
  int32_t nKeyCode = 0;
  message.ReadUInt(bRegister).ReadInt(nKeyCode);
  if (message.IsFailed()) return;

  const uint32_t nKey = static_cast<uint32_t>(nKeyCode);
  const CModuleAddress& from = message.m_From;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_Keys.find(nKey);
  if (bRegister) {
    // A second claim changes nothing, whether it comes from the owner or from another module.
    if (it == m_Keys.end()) m_Keys[nKey] = CKeyClient{from.nModuleId, from.nProcessId, from.nComputerId};
    return;
  }
  if (it == m_Keys.end()) return;
  if (it->second.GetAddress() != from) {
    DebugPrint("Hot key 0x%08X not released: it belongs to module 0x%04X, not 0x%04X\r\n", nKey,
               it->second.m_nModuleId, from.nModuleId);
    return;
  }
  m_Keys.erase(it);
}

void CKernelHooks::OnKey(uint16_t nVirtualKey, bool bCtrl, bool bAlt) {
  const uint32_t nKey = MakeKeyCode(nVirtualKey, bCtrl, bAlt);
  CKeyClient client;
  // The owner is copied out, so the table lock is not held while the message is built and posted.
  if (!FindClient(nKey, client)) return;

  std::lock_guard<std::mutex> lock(m_keyMutex);
  const int64_t nCounter = CPackage::GetLocalCounter();
  // The interval runs from the last reported press, since a muted one does not move the counter. A
  // key held down and repeating every 30 ms is reported at 0, muted at 30, 60 and 90, and reported
  // again at 120. Another key in between ends the muting at once.
  if (m_bAnyKeyReported && nKey == m_nLastKey && nCounter - m_nLastKeyCounter < kRepeatMicros) return;
  m_bAnyKeyReported = true;
  m_nLastKey = nKey;
  m_nLastKeyCounter = nCounter;

  auto pPressed = std::make_unique<CMessage>(MSG_HOTKEY_PRESSED, client.GetAddress());
  pPressed->SetSource(CModuleAddress(0, 0, 0));
  pPressed->WriteInt64(ServerNow()).WriteInt(static_cast<int32_t>(nKey));
  if (m_pKernel) m_pKernel->Post(std::move(pPressed));
}

bool CKernelHooks::HookKeyEvent(bool bPressed, uint16_t nVirtualKey, bool bCtrl, bool bAlt) {
  if (bPressed) {
    std::lock_guard<std::mutex> lock(g_dispatchMutex);
    // The mutex is not recursive: nothing reached from OnKey may call Install, Remove or
    // HookKeyEvent on this thread.
    if (g_pInstalled) g_pInstalled->OnKey(nVirtualKey, bCtrl, bAlt);
  }
  // Alt is not looked at, so Ctrl+Alt+F4 is swallowed too, while the release of the key passes.
  return bPressed && bCtrl && nVirtualKey == kVirtualKeyF4;
}

bool CKernelHooks::FindClient(uint32_t nKeyCode, CKeyClient& client) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_Keys.find(nKeyCode);
  if (it == m_Keys.end()) return false;
  client = it->second;
  return true;
}
