/*
 * Turns signals into records that the main loop collects. The handlers only store into two
 * atomics, and the Take calls read and clear in one exchange, so a signal arriving in between is
 * not lost. One close signal is kept, the latest: SIGHUP followed by SIGTERM before a take yields
 * SIGTERM.
 */
#include "platform/ProgramSignals.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace platform {

namespace {

std::atomic<int> g_nCloseSignal{0};
std::atomic<bool> g_bInfoSignal{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal handlers may only touch lock-free atomics");

void OnCloseSignal(int nSignal) { g_nCloseSignal.store(nSignal); }
void OnInfoSignal(int) { g_bInfoSignal.store(true); }

bool Set(int nSignal, void (*pfnHandler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = pfnHandler;
  sigemptyset(&action.sa_mask);
  // Restarts interrupted calls such as a blocking read; poll still returns EINTR.
  action.sa_flags = SA_RESTART;
  return sigaction(nSignal, &action, nullptr) == 0;
}

}  // namespace

bool InstallProgramSignals() {
  bool bOk = Set(SIGTERM, &OnCloseSignal);
  // Set stands before bOk so that the remaining signals are installed even after one failed.
  bOk = Set(SIGINT, &OnCloseSignal) && bOk;
  bOk = Set(SIGHUP, &OnCloseSignal) && bOk;
  bOk = Set(SIGUSR1, &OnInfoSignal) && bOk;
  return Set(SIGPIPE, SIG_IGN) && bOk;
}

void RestoreProgramSignals() {
  for (int nSignal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) Set(nSignal, SIG_DFL);
  g_nCloseSignal.store(0);
  g_bInfoSignal.store(false);
}

int TakeCloseSignal() { return g_nCloseSignal.exchange(0); }

bool TakeInfoSignal() { return g_bInfoSignal.exchange(false); }

const char* SignalName(int nSignal) {
  switch (nSignal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    default: return "signal";
  }
}

}  // namespace platform
