/*
 * Reads the system's monotonic, wall and boot clocks in microseconds, and the id of the current
 * boot. Each clock has a replaceable function that is asked first, so everything built on the
 * clocks, the gap measurement included, follows a replacement.
 */
#include "platform/Clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>

namespace platform {
namespace {

// Null means the system clock. The pointers are atomic, so one may be swapped while other threads
// read the time.
std::atomic<ClockFn> g_monotonic{nullptr};
std::atomic<ClockFn> g_wall{nullptr};
std::atomic<ClockFn> g_boot{nullptr};

int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // 2 s and 5000999 ns give 2005000; the part below a microsecond is dropped.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t MonotonicMicros() {
  if (ClockFn fn = g_monotonic.load(std::memory_order_acquire)) return fn();
  return Read(CLOCK_MONOTONIC);
}

int64_t MonotonicMillis() { return MonotonicMicros() / 1000; }

int64_t WallMicros() {
  if (ClockFn fn = g_wall.load(std::memory_order_acquire)) return fn();
  return Read(CLOCK_REALTIME);
}

int64_t BootMicros() {
  if (ClockFn fn = g_boot.load(std::memory_order_acquire)) return fn();
  return Read(CLOCK_BOOTTIME);
}

SCounterGaps ReadCounterGaps() {
  // A thread put aside between the readings widens what they can tell: the closest of a few.
  SCounterGaps best;
  best.nSpread = INT64_MAX;
  // At most four rounds, ending early once one took 200 microseconds or less.
  for (int nTry = 0; nTry < 4 && best.nSpread > 200; ++nTry) {
    const int64_t nBefore = MonotonicMicros();
    const int64_t nBoot = BootMicros();
    const int64_t nWall = WallMicros();
    const int64_t nAfter = MonotonicMicros();
    if (nAfter - nBefore >= best.nSpread) continue;
    // The midpoint stands for the moment of the two inner readings: with 1000 before, 1100 after
    // and a boot clock of 5050, the counter is 1050 and nSlept 4000.
    const int64_t nCounter = nBefore + (nAfter - nBefore) / 2;
    best = {nBoot - nCounter, nWall - nCounter, nAfter - nBefore};
  }
  return best;
}

std::string BootId() {
  // A UUID text and a line end; anything longer or stranger is no boot id.
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char sz[64];
  const ssize_t n = read(fd, sz, sizeof sz);
  close(fd);
  std::string strId;
  // A failed read gives n = -1: the loop is skipped and the empty text fails the length test
  // below.
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(sz[i]);
    if (c == '\n') break;
    if (!std::isxdigit(c) && c != '-') return std::string();
    strId += static_cast<char>(c);
  }
  return strId.size() >= 16 && strId.size() <= 40 ? strId : std::string();
}

void SetMonotonicClockForTest(ClockFn fn) { g_monotonic.store(fn, std::memory_order_release); }
void SetWallClockForTest(ClockFn fn) { g_wall.store(fn, std::memory_order_release); }
void SetBootClockForTest(ClockFn fn) { g_boot.store(fn, std::memory_order_release); }

}  // namespace platform
