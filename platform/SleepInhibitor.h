#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// What a program asks of the login manager to keep the computer awake: a lock on `strWhat`
// ("sleep") in `strMode` ("block"), shown to the user as taken by `strWho` for `strWhy`.
struct SInhibitRequest {
  std::string strWhat = "sleep";
  std::string strMode = "block";
  std::string strWho;
  std::string strWhy;
};

// The one call the sleep inhibitor makes on the system bus. The program's form speaks to the
// login manager over libsystemd's bus client; tests give one of their own.
class CInhibitBus {
 public:
  virtual ~CInhibitBus() = default;
  // The lock's descriptor, which the caller then owns: the lock holds until every copy of it
  // is closed. -1 with the reason when the lock was not given.
  virtual int Inhibit(const SInhibitRequest& request, std::string& strError) = 0;
};

// The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). Null with the reason
// when there is none to reach, as in a container. A call that gets no answer within
// nTimeoutMillis fails with a time-out, so a bus without a login manager never holds up the
// caller for long.
std::unique_ptr<CInhibitBus> OpenSystemBus(int64_t nTimeoutMillis, std::string& strError);

// Holds the login manager's lock from Take until Release (or destruction): while it is held,
// the system refuses to suspend. Nothing else of the bus is kept: the lock is the descriptor.
class CSleepInhibitor {
 public:
  CSleepInhibitor() = default;
  ~CSleepInhibitor();
  CSleepInhibitor(const CSleepInhibitor&) = delete;
  CSleepInhibitor& operator=(const CSleepInhibitor&) = delete;

  // Asks the bus for the lock; false with the reason when it was not given. A lock already
  // held is kept and not asked for again.
  bool Take(CInhibitBus& bus, const SInhibitRequest& request, std::string& strError);
  void Release();
  bool IsHeld() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace platform
