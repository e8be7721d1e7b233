#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Register slots of a crash context, in the order the crash report lists them.
enum ECrashRegister {
  kRegDI, kRegSI, kRegAX, kRegBX, kRegCX, kRegDX, kRegIP, kRegBP, kRegCS, kRegFlags, kRegSP, kRegSS,
  kRegCount
};

constexpr int kMaxCrashFrames = 64;

// What a fatal signal (or a report taken on purpose) leaves to describe itself.
struct CCrashContext {
  int nSignal = 0;                 // 0 when not taken from a signal
  int nSignalCode = 0;             // si_code
  uintptr_t nFaultAddress = 0;
  bool bStackOverflow = false;     // the fault hit the guard below the thread's stack
  uint64_t registers[kRegCount] = {};
  uintptr_t nStackBase = 0;        // highest address of the thread's stack; 0 when unknown
  void* frames[kMaxCrashFrames] = {};
  int nFrames = 0;                 // frames[0] is the faulting function
};

// Called on the crashing thread, on its alternate stack, with every fatal signal blocked.
// It must use only async-signal-safe means: no allocation, no locks, fixed buffers.
using CrashCallback = void (*)(const CCrashContext& context);

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and prepares the calling
// thread. After the callback has run the process dies of the same signal: after a hardware
// fault it never resumes on memory that may be corrupt. Only one thread reports; a second
// thread that crashes meanwhile waits for the process to end.
bool InstallCrashHandler(CrashCallback pfnCallback);
// Restores the default actions (for tests).
void UninstallCrashHandler();

// Gives the calling thread an alternate signal stack (so that a stack overflow can still be
// reported) and records its stack bounds. Each thread calls it once when it starts; a thread
// that does not is still reported, but not when its own stack overflows. The stack is
// released when the thread ends.
bool PrepareThreadForCrashes();

// The context of the calling point, for a report that is not caused by a signal.
void CaptureCrashContext(CCrashContext& context);

// Copies up to n bytes from an address that may not be readable; returns the bytes copied,
// stopping at the first unreadable one. Never faults.
size_t ReadMemorySafely(uintptr_t nAddress, void* pDest, size_t n);

// Name of the function that contains the address, from the dynamic symbols; false when none
// is known. Writes at most nSize bytes, always terminated. Inside the handler of a fatal
// signal only the objects loaded when the handler was installed are named (no loader lock).
bool FunctionNameOf(const void* pAddress, char* pszName, size_t nSize);

}  // namespace platform
