#include "platform/CrashHandler.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;
constexpr uintptr_t kGuardReach = 1024 * 1024;

std::atomic<CrashCallback> g_pfnCallback{nullptr};
std::atomic<int> g_nReporting{0};
int g_probePipe[2] = {-1, -1};
std::atomic<bool> g_bProbePipeBusy{false};

// Read from the signal handler; plain values of this thread, set before any fault.
thread_local uintptr_t t_nStackLow = 0;
thread_local uintptr_t t_nStackHigh = 0;

// Owns the thread's alternate stack and gives it back when the thread ends.
struct CAltStack {
  void* pMemory = nullptr;
  ~CAltStack() {
    if (!pMemory) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(pMemory, kAltStackSize + static_cast<size_t>(getpagesize()));
  }
};
thread_local CAltStack t_altStack;

void ReadRegisters(const ucontext_t* pContext, uint64_t* pRegs) {
#if defined(__x86_64__)
  const greg_t* g = pContext->uc_mcontext.gregs;
  pRegs[kRegDI] = static_cast<uint64_t>(g[REG_RDI]);
  pRegs[kRegSI] = static_cast<uint64_t>(g[REG_RSI]);
  pRegs[kRegAX] = static_cast<uint64_t>(g[REG_RAX]);
  pRegs[kRegBX] = static_cast<uint64_t>(g[REG_RBX]);
  pRegs[kRegCX] = static_cast<uint64_t>(g[REG_RCX]);
  pRegs[kRegDX] = static_cast<uint64_t>(g[REG_RDX]);
  pRegs[kRegIP] = static_cast<uint64_t>(g[REG_RIP]);
  pRegs[kRegBP] = static_cast<uint64_t>(g[REG_RBP]);
  pRegs[kRegCS] = static_cast<uint64_t>(g[REG_CSGSFS]) & 0xFFFF;
  pRegs[kRegFlags] = static_cast<uint64_t>(g[REG_EFL]);
  pRegs[kRegSP] = static_cast<uint64_t>(g[REG_RSP]);
  pRegs[kRegSS] = (static_cast<uint64_t>(g[REG_CSGSFS]) >> 48) & 0xFFFF;
#elif defined(__aarch64__)
  const auto& m = pContext->uc_mcontext;
  for (int i = 0; i < 6; ++i) pRegs[kRegDI + i] = m.regs[i];
  pRegs[kRegIP] = m.pc;
  pRegs[kRegBP] = m.regs[29];
  pRegs[kRegFlags] = m.pstate;
  pRegs[kRegSP] = m.sp;
#else
  (void)pContext;
  (void)pRegs;
#endif
}

// The dynamic symbols of every object loaded when the handler was installed, so that a
// fatal signal's handler can name functions without dladdr, which takes the dynamic
// loader's lock: a thread stopped while holding it would hang the report for ever. The table
// is filled before the handlers are installed and only read afterwards.
struct SObjectSymbols {
  uintptr_t nBase = 0;  // load bias
  uintptr_t nLow = 0;   // address range of the object's loaded segments
  uintptr_t nHigh = 0;
  const ElfW(Sym)* pSymbols = nullptr;
  uint32_t nSymbols = 0;
  const char* pszStrings = nullptr;
  size_t nStringsSize = 0;
};
constexpr int kMaxObjects = 256;
SObjectSymbols g_objects[kMaxObjects];
std::atomic<int> g_nObjects{0};

// Symbols counted from the GNU hash table: past the highest bucket's chain end.
uint32_t SymbolCountOfGnuHash(const uint32_t* pHash) {
  const uint32_t nBuckets = pHash[0], nOffset = pHash[1], nBloom = pHash[2];
  const uint32_t* pBuckets = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(pHash + 4) + nBloom);
  const uint32_t* pChain = pBuckets + nBuckets;
  uint32_t nLast = 0;
  for (uint32_t i = 0; i < nBuckets; ++i) nLast = pBuckets[i] > nLast ? pBuckets[i] : nLast;
  if (nLast < nOffset) return nOffset;
  while (!(pChain[nLast - nOffset] & 1)) ++nLast;
  return nLast + 1;
}

int AddObjectSymbols(dl_phdr_info* pInfo, size_t, void* pvCount) {
  int& nCount = *static_cast<int*>(pvCount);
  if (nCount >= kMaxObjects) return 1;
  SObjectSymbols object;
  object.nBase = pInfo->dlpi_addr;
  const ElfW(Dyn)* pDynamic = nullptr;
  bool bFirst = true;
  for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) pDynamic = reinterpret_cast<const ElfW(Dyn)*>(object.nBase + ph.p_vaddr);
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t nLow = object.nBase + ph.p_vaddr, nHigh = nLow + ph.p_memsz;
    if (bFirst || nLow < object.nLow) object.nLow = nLow;
    if (bFirst || nHigh > object.nHigh) object.nHigh = nHigh;
    bFirst = false;
  }
  if (!pDynamic || bFirst) return 0;
  // The loader relocates these entries in place, except where the section is read-only.
  auto address = [&](ElfW(Addr) n) { return n < object.nBase ? n + object.nBase : n; };
  const uint32_t* pGnuHash = nullptr;
  const uint32_t* pHash = nullptr;
  for (const ElfW(Dyn)* d = pDynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: object.pSymbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
      case DT_STRTAB: object.pszStrings = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
      case DT_STRSZ: object.nStringsSize = d->d_un.d_val; break;
      case DT_GNU_HASH: pGnuHash = reinterpret_cast<const uint32_t*>(address(d->d_un.d_ptr)); break;
      case DT_HASH: pHash = reinterpret_cast<const uint32_t*>(address(d->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (!object.pSymbols || !object.pszStrings) return 0;
  if (pHash) {
    object.nSymbols = pHash[1];
  } else if (pGnuHash) {
    object.nSymbols = SymbolCountOfGnuHash(pGnuHash);
  } else {
    return 0;
  }
  g_objects[nCount++] = object;
  return 0;
}

void TakeObjectSymbols() {
  g_nObjects.store(0);
  int nCount = 0;
  dl_iterate_phdr(&AddObjectSymbols, &nCount);
  g_nObjects.store(nCount, std::memory_order_release);
}

// The name of the symbol that contains the address, from the table alone; no locks.
bool NameFromTable(uintptr_t nAddress, char* pszName, size_t nSize) {
  const int nObjects = g_nObjects.load(std::memory_order_acquire);
  for (int o = 0; o < nObjects; ++o) {
    const SObjectSymbols& object = g_objects[o];
    if (nAddress < object.nLow || nAddress >= object.nHigh) continue;
    const ElfW(Sym)* pBest = nullptr;
    for (uint32_t i = 0; i < object.nSymbols; ++i) {
      const ElfW(Sym)& sym = object.pSymbols[i];
      const int nType = ELF64_ST_TYPE(sym.st_info);  // the same macro for both classes
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS || sym.st_name == 0 ||
          sym.st_name >= object.nStringsSize || nType == STT_TLS || nType == STT_SECTION || nType == STT_FILE) {
        continue;
      }
      const uintptr_t nStart = object.nBase + sym.st_value;
      const bool bInside = nAddress >= nStart && (sym.st_size == 0 ? nAddress == nStart : nAddress - nStart < sym.st_size);
      if (bInside && (!pBest || pBest->st_value < sym.st_value)) pBest = &sym;
    }
    if (!pBest) return false;
    const char* psz = object.pszStrings + pBest->st_name;
    const size_t nMax = object.nStringsSize - pBest->st_name;
    size_t i = 0;
    for (; i < nMax && psz[i] && i + 1 < nSize; ++i) pszName[i] = psz[i];
    pszName[i] = '\0';
    return true;
  }
  return false;
}

// Frames from the unwinder, starting at the faulting function. The unwinder's first frames
// are the handler itself and the signal trampoline; they are dropped.
void CollectFrames(CCrashContext& context, int nSkip) {
  void* frames[kMaxCrashFrames + 8];
  const int n = backtrace(frames, kMaxCrashFrames + 8);
  const void* pFault = reinterpret_cast<const void*>(static_cast<uintptr_t>(context.registers[kRegIP]));
  int nStart = -1;
  for (int i = 0; i < n && pFault; ++i) {
    if (frames[i] == pFault) {
      nStart = i;
      break;
    }
  }
  context.nFrames = 0;
  if (nStart < 0) {
    if (pFault) context.frames[context.nFrames++] = const_cast<void*>(pFault);
    nStart = nSkip;
  }
  for (int i = nStart; i < n && context.nFrames < kMaxCrashFrames; ++i) context.frames[context.nFrames++] = frames[i];
}

void OnFatalSignal(int nSignal, siginfo_t* pInfo, void* pvContext) {
  const int nSavedErrno = errno;
  if (g_nReporting.exchange(1) != 0) {
    // Another thread is writing its report and will end the process; wait for it, but not
    // for ever.
    for (int i = 0; i < 100; ++i) {
      timespec ts{0, 100000000};
      nanosleep(&ts, nullptr);
    }
  } else {
    static CCrashContext context;  // static: the alternate stack stays small
    context = CCrashContext();
    context.nSignal = nSignal;
    context.nSignalCode = pInfo ? pInfo->si_code : 0;
    context.nFaultAddress = pInfo ? reinterpret_cast<uintptr_t>(pInfo->si_addr) : 0;
    if (pvContext) ReadRegisters(static_cast<const ucontext_t*>(pvContext), context.registers);
    context.nStackBase = t_nStackHigh;
    if (nSignal == SIGSEGV) {
      const uintptr_t nAddress = context.nFaultAddress;
      const uintptr_t nSp = static_cast<uintptr_t>(context.registers[kRegSP]);
      const bool bBelowStack = t_nStackLow && nAddress < t_nStackLow && t_nStackLow - nAddress <= kGuardReach;
      const bool bAtPointer = nSp && nAddress <= nSp + 256 && nAddress + 65536 >= nSp;
      context.bStackOverflow = bBelowStack || bAtPointer;
    }
    CollectFrames(context, 2);
    if (CrashCallback pfn = g_pfnCallback.load()) pfn(context);
  }
  // Die of the same signal once this handler returns: it stays blocked until then.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(nSignal, &dfl, nullptr);
  raise(nSignal);
  errno = nSavedErrno;
}

}  // namespace

bool PrepareThreadForCrashes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* pLow = nullptr;
    size_t nSize = 0;
    if (pthread_attr_getstack(&attr, &pLow, &nSize) == 0) {
      t_nStackLow = reinterpret_cast<uintptr_t>(pLow);
      t_nStackHigh = t_nStackLow + nSize;
    }
    pthread_attr_destroy(&attr);
  }
  if (t_altStack.pMemory) return true;
  const size_t nPage = static_cast<size_t>(getpagesize());
  void* p = mmap(nullptr, kAltStackSize + nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  mprotect(p, nPage, PROT_NONE);  // guard below the alternate stack
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(p) + nPage;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(p, kAltStackSize + nPage);
    return false;
  }
  t_altStack.pMemory = p;
  return true;
}

bool InstallCrashHandler(CrashCallback pfnCallback) {
  // Load the unwinder and the symbol lookup now: loading them inside a handler would allocate.
  void* frames[4];
  backtrace(frames, 4);
  TakeObjectSymbols();
  if (g_probePipe[0] < 0 && pipe2(g_probePipe, O_CLOEXEC | O_NONBLOCK) != 0) g_probePipe[0] = g_probePipe[1] = -1;

  g_pfnCallback.store(pfnCallback);
  g_nReporting.store(0);
  if (!PrepareThreadForCrashes()) return false;
  struct sigaction sa {};
  sa.sa_sigaction = &OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // A second fault while reporting ends the process at once.
  for (int nSignal : kFatalSignals) sigaddset(&sa.sa_mask, nSignal);
  bool bOk = true;
  for (int nSignal : kFatalSignals) bOk = sigaction(nSignal, &sa, nullptr) == 0 && bOk;
  return bOk;
}

void UninstallCrashHandler() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int nSignal : kFatalSignals) sigaction(nSignal, &dfl, nullptr);
  g_pfnCallback.store(nullptr);
}

void CaptureCrashContext(CCrashContext& context) {
  context = CCrashContext();
  ucontext_t uc;
  if (getcontext(&uc) == 0) ReadRegisters(&uc, context.registers);
  context.nStackBase = t_nStackHigh;
  if (!context.nStackBase) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* pLow = nullptr;
      size_t nSize = 0;
      if (pthread_attr_getstack(&attr, &pLow, &nSize) == 0) context.nStackBase = reinterpret_cast<uintptr_t>(pLow) + nSize;
      pthread_attr_destroy(&attr);
    }
  }
  // The frames start at the caller of this function.
  void* frames[kMaxCrashFrames + 1];
  const int n = backtrace(frames, kMaxCrashFrames + 1);
  for (int i = 1; i < n; ++i) context.frames[context.nFrames++] = frames[i];
}

size_t ReadMemorySafely(uintptr_t nAddress, void* pDest, size_t n) {
  if (n == 0) return 0;
  iovec local{pDest, n};
  iovec remote{reinterpret_cast<void*>(nAddress), n};
  const ssize_t nRead = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (nRead >= 0) return static_cast<size_t>(nRead);
  if (errno == EFAULT) return 0;
  // Where the call is not allowed, a pipe tells readable memory from unreadable: writing
  // from an unreadable address fails with EFAULT instead of faulting. The pipe made in
  // advance serves one reader at a time (bytes of two readers would mix in it); a reader that
  // finds it taken makes its own.
  int fds[2] = {g_probePipe[0], g_probePipe[1]};
  const bool bShared = fds[0] >= 0 && !g_bProbePipeBusy.exchange(true);
  if (!bShared && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  const bool bOwn = !bShared;
  size_t nDone = 0;
  char* pOut = static_cast<char*>(pDest);
  while (nDone < n) {
    const size_t nChunk = n - nDone < 4096 ? n - nDone : 4096;
    const ssize_t nWritten = write(fds[1], reinterpret_cast<const char*>(nAddress + nDone), nChunk);
    if (nWritten <= 0) break;
    const ssize_t nBack = read(fds[0], pOut + nDone, static_cast<size_t>(nWritten));
    if (nBack != nWritten) break;
    nDone += static_cast<size_t>(nWritten);
  }
  if (bOwn) {
    close(fds[0]);
    close(fds[1]);
  } else {
    g_bProbePipeBusy.store(false);
  }
  return nDone;
}

bool FunctionNameOf(const void* pAddress, char* pszName, size_t nSize) {
  if (nSize == 0) return false;
  pszName[0] = '\0';
  if (NameFromTable(reinterpret_cast<uintptr_t>(pAddress), pszName, nSize)) return true;
  // dladdr takes the loader's lock: never inside the handler of a fatal signal.
  if (g_nReporting.load() != 0) return false;
  Dl_info info{};
  if (!dladdr(pAddress, &info) || !info.dli_sname) return false;
  size_t i = 0;
  for (; info.dli_sname[i] && i + 1 < nSize; ++i) pszName[i] = info.dli_sname[i];
  pszName[i] = '\0';
  return true;
}

}  // namespace platform
