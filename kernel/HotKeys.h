#pragma once
#include <cstdint>
#include <map>
#include <mutex>

#include "kernel/Message.h"

class CNGSMessageQueue;

// The module that claimed a key.
struct CKeyClient {
  uint16_t m_nModuleId = 0;
  uint32_t m_nProcessId = 0;
  int64_t m_nComputerId = 0;

  CModuleAddress GetAddress() const { return CModuleAddress(m_nModuleId, m_nProcessId, m_nComputerId); }
};

// Hot keys: a module claims a key combination with MSG_HOTKEY_REGISTER (u32 flag: non-zero
// claims, 0 releases; i32 key code) and, when the key is pressed while the program has the
// keyboard, receives MSG_HOTKEY_PRESSED (int64 server time, i32 key code).
//
// Key code: bits 0-15 the virtual-key code, bit 16 Ctrl, bit 17 Alt.
//
// The first claim of a key holds until its owner releases it; a release from any other module
// is refused, so one module cannot take another's key away.
//
// This platform has no keyboard hook: whatever delivers key presses calls HookKeyEvent, on
// any thread, which reports to the object installed last. Removing an object (and so deleting
// it) waits for a key being dispatched to it; after Remove no key reaches it. The table is
// changed on the kernel thread and read where keys arrive, under a lock; the auto-repeat
// filter has a lock of its own. The kernel queue must outlive the object.
class CKernelHooks {
 public:
  // Presses of the same key closer together than this are the keyboard's auto-repeat.
  static constexpr int64_t kRepeatMicros = 100000;
  static constexpr uint16_t kVirtualKeyF4 = 115;

  explicit CKernelHooks(CNGSMessageQueue* pKernel);
  virtual ~CKernelHooks();
  CKernelHooks(const CKernelHooks&) = delete;
  CKernelHooks& operator=(const CKernelHooks&) = delete;

  // Makes this object the one that key presses are reported to.
  virtual bool Install();
  // Stops the reports when this object is the installed one; returns once no key is being
  // dispatched to it.
  virtual void Remove();

  // Kernel thread: one MSG_HOTKEY_REGISTER, read from the start of its payload. A short
  // payload changes nothing.
  void OnHotKeyMessage(CMessage& message);
  // A key was pressed.
  void OnKey(uint16_t nVirtualKey, bool bCtrl, bool bAlt);

  // The hook procedure: one keyboard event on the host's thread. Presses go to the installed
  // object's OnKey; releases pass. True when the event is to be swallowed: Ctrl+F4, claimed or
  // not, never reaches the program's window.
  static bool HookKeyEvent(bool bPressed, uint16_t nVirtualKey, bool bCtrl, bool bAlt);

  static uint32_t MakeKeyCode(uint16_t nVirtualKey, bool bCtrl, bool bAlt) {
    return ((bAlt ? 2u : 0u) | (bCtrl ? 1u : 0u)) << 16 | nVirtualKey;
  }

  // The key's owner; false when the key is not claimed.
  bool FindClient(uint32_t nKeyCode, CKeyClient& client) const;

 private:
  CNGSMessageQueue* m_pKernel;
  mutable std::mutex m_mutex;               // guards m_Keys
  std::map<uint32_t, CKeyClient> m_Keys;    // claimed keys
  // The auto-repeat filter, under m_keyMutex. It runs on the monotonic counter, so that a
  // step of the program's clock cannot mute a key.
  std::mutex m_keyMutex;
  uint32_t m_nLastKey = 0;
  int64_t m_nLastKeyCounter = 0;
  bool m_bAnyKeyReported = false;
};
