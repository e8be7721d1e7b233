#include "platform/Clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>

namespace platform {
namespace {

std::atomic<ClockFn> g_monotonic{nullptr};
std::atomic<ClockFn> g_wall{nullptr};

int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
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

std::string BootId() {
  // A UUID text and a line end; anything longer or stranger is no boot id.
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char sz[64];
  const ssize_t n = read(fd, sz, sizeof sz);
  close(fd);
  std::string strId;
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

}  // namespace platform
