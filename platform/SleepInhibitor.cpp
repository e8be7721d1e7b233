/*
 * Asks the login manager over the system bus for an inhibitor lock and holds it as a file
 * descriptor. OpenSystemBus wraps the connection in a CSystemBus, and CSleepInhibitor::Take stores
 * the descriptor its Inhibit returns until Release closes it. That descriptor is a separate copy,
 * so the bus object may be destroyed while the lock is held.
 */
#include "platform/SleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ErrorText.h"

namespace platform {

namespace {

constexpr const char* kLoginService = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

class CSystemBus : public CInhibitBus {
 public:
  CSystemBus(sd_bus* pBus, int64_t nTimeoutMillis) : m_pBus(pBus), m_nTimeoutMillis(nTimeoutMillis) {}
  ~CSystemBus() override { sd_bus_flush_close_unref(m_pBus); }

  int Inhibit(const SInhibitRequest& request, std::string& strError) override {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* pReply = nullptr;
    // sd_bus_call takes 0 as its default time-out, so zero or less becomes 1 ms, which is 1000
    // microseconds.
    const uint64_t nTimeoutMicros = static_cast<uint64_t>(m_nTimeoutMillis > 0 ? m_nTimeoutMillis : 1) * 1000;
    sd_bus_message* pCall = nullptr;
    // Each step runs only if r is still good, so the first failure falls through to the shared
    // clean-up, where unref accepts null.
    int r = sd_bus_message_new_method_call(m_pBus, &pCall, kLoginService, kLoginPath, kLoginManager, "Inhibit");
    if (r >= 0)
      r = sd_bus_message_append(pCall, "ssss", request.strWhat.c_str(), request.strWho.c_str(),
                                request.strWhy.c_str(), request.strMode.c_str());
    if (r >= 0) r = sd_bus_call(m_pBus, pCall, nTimeoutMicros, &error, &pReply);
    int fd = -1;
    if (r >= 0) {
      int nReceived = -1;
      r = sd_bus_message_read(pReply, "h", &nReceived);
      // The received descriptor belongs to the reply and goes with it.
      if (r >= 0) {
        // Starting at 3 keeps the copy off the standard streams, and close-on-exec stops a started
        // program from holding the lock open.
        fd = fcntl(nReceived, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) r = -errno;
      }
    }
    if (fd < 0) {
      strError = error.message && *error.message ? std::string(error.message) : SystemErrorText(-r);
      if (error.name && *error.name) strError += " (" + std::string(error.name) + ")";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(pReply);
    sd_bus_message_unref(pCall);
    return fd;
  }

 private:
  sd_bus* m_pBus;
  int64_t m_nTimeoutMillis;
};

}  // namespace

std::unique_ptr<CInhibitBus> OpenSystemBus(int64_t nTimeoutMillis, std::string& strError) {
  sd_bus* pBus = nullptr;
  const int r = sd_bus_open_system(&pBus);
  if (r < 0) {
    strError = "no system bus (" + SystemErrorText(-r) + ")";
    return nullptr;
  }
  return std::make_unique<CSystemBus>(pBus, nTimeoutMillis);
}

CSleepInhibitor::~CSleepInhibitor() { Release(); }

bool CSleepInhibitor::Take(CInhibitBus& bus, const SInhibitRequest& request, std::string& strError) {
  if (m_fd >= 0) return true;
  // A refusal leaves m_fd at -1, so Take can be called again later.
  m_fd = bus.Inhibit(request, strError);
  return m_fd >= 0;
}

void CSleepInhibitor::Release() {
  // Closing the last copy of the descriptor ends the lock.
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

}  // namespace platform
