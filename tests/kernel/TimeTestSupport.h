#pragma once
// A shared clock of the test's own, set to a chosen time and shift.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "kernel/Package.h"
#include "platform/Clock.h"
#include "platform/SharedMemory.h"

namespace timetest {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kHour = 3600 * kSecond;

class CTestClock {
 public:
  // The clock reads the wall clock plus nFromWall; the shift is nShift.
  CTestClock(int64_t nFromWall, int64_t nShift) : m_strName(NewName()) {
    {
      CProductPackage writer;
      writer.InitSharedClock(m_strName);
      writer.SetClockOffset(platform::WallMicros() + nFromWall - CPackage::GetLocalCounter(), nShift);
    }
    // Made after the write, so its first reading takes the record.
    m_pPackage = std::make_unique<CProductPackage>();
    m_pPackage->InitSharedClock(m_strName);
  }
  ~CTestClock() {
    m_pPackage.reset();
    platform::CSharedMemory::Unlink(m_strName);
  }

  CPackage* Get() { return m_pPackage.get(); }
  // What a process reads from the record now: a new reader takes it at once.
  int64_t Clock() const { return Reader()->GetClock(true); }
  int64_t Shift() const { return Reader()->GetClockShift(); }

 private:
  static std::string NewName() {
    static std::atomic<int> s_nNext{0};
    return "/VLNTimeTest-" + std::to_string(getpid()) + "-" + std::to_string(s_nNext++);
  }
  std::unique_ptr<CProductPackage> Reader() const {
    auto p = std::make_unique<CProductPackage>();
    p->InitSharedClock(m_strName);
    return p;
  }

  std::string m_strName;
  std::unique_ptr<CProductPackage> m_pPackage;
};

}  // namespace timetest
