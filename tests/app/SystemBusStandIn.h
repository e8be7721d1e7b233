#pragma once
// A system bus of the test's own: a private message bus daemon with a login manager on it that
// answers the inhibitor call. Each lock it gives is the write end of a pipe whose read end it
// keeps, so that the test sees when the last copy of a lock is closed.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerProcessSupport.h"

namespace apptest {

class CSystemBusStandIn {
 public:
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

  struct SRequest {
    std::string strWhat, strWho, strWhy, strMode;
  };

  // Starts the bus with its socket in the folder and the login manager on it; IsRunning says
  // whether that worked, and Failure why not.
  explicit CSystemBusStandIn(const std::filesystem::path& folder) {
    if (access(kDaemon, X_OK) != 0) {
      m_strFailure = std::string(kDaemon) + " is not installed";
      return;
    }
    m_strAddress = "unix:path=" + (folder / "system_bus_socket").string();
    m_pDaemon = std::make_unique<CProgramRun>(
        std::vector<std::string>{"--session", "--nofork", "--print-address", "--address=" + m_strAddress},
        std::string(), kDaemon);
    if (!m_pDaemon->Out().WaitForText("unix:path=")) {
      m_strFailure = "the bus did not start: " + m_pDaemon->Err().Text();
      return;
    }
    int r = sd_bus_new(&m_pBus);
    if (r >= 0) r = sd_bus_set_address(m_pBus, m_strAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(m_pBus, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(m_pBus, 1);
    if (r >= 0) r = sd_bus_start(m_pBus);
    if (r >= 0) r = sd_bus_request_name(m_pBus, "org.freedesktop.login1", 0);
    if (r >= 0) r = sd_bus_add_object(m_pBus, &m_pSlot, "/org/freedesktop/login1", &CSystemBusStandIn::OnMessage, this);
    if (r < 0) {
      m_strFailure = "the login manager did not start: error " + std::to_string(-r);
      return;
    }
    m_thread = std::thread([this] {
      while (!m_bStop) {
        if (sd_bus_process(m_pBus, nullptr) > 0) continue;
        sd_bus_wait(m_pBus, 50000);
      }
    });
  }
  ~CSystemBusStandIn() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    sd_bus_slot_unref(m_pSlot);
    sd_bus_flush_close_unref(m_pBus);
    for (int fd : m_readEnds) close(fd);
  }

  bool IsRunning() const { return m_strFailure.empty(); }
  const std::string& Failure() const { return m_strFailure; }
  const std::string& Address() const { return m_strAddress; }

  std::vector<SRequest> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  // True while a copy of the n-th lock given is still open somewhere.
  bool IsLockHeld(size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (n >= m_readEnds.size()) return false;
    pollfd p{m_readEnds[n], POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

 private:
  static int OnMessage(sd_bus_message* pMessage, void* pUser, sd_bus_error* /*pError*/) {
    if (!sd_bus_message_is_method_call(pMessage, "org.freedesktop.login1.Manager", "Inhibit")) return 0;
    auto* pSelf = static_cast<CSystemBusStandIn*>(pUser);
    const char *pszWhat = nullptr, *pszWho = nullptr, *pszWhy = nullptr, *pszMode = nullptr;
    if (sd_bus_message_read(pMessage, "ssss", &pszWhat, &pszWho, &pszWhy, &pszMode) < 0)
      return sd_bus_reply_method_errorf(pMessage, SD_BUS_ERROR_INVALID_ARGS, "four texts expected");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return sd_bus_reply_method_errorf(pMessage, SD_BUS_ERROR_FAILED, "no pipe");
    {
      std::lock_guard<std::mutex> lock(pSelf->m_mutex);
      pSelf->m_requests.push_back({pszWhat, pszWho, pszWhy, pszMode});
      pSelf->m_readEnds.push_back(ends[0]);
    }
    // The reply carries a copy; the lock is then the caller's alone.
    const int r = sd_bus_reply_method_return(pMessage, "h", ends[1]);
    close(ends[1]);
    return r < 0 ? r : 1;
  }

  std::string m_strFailure;
  std::string m_strAddress;
  std::unique_ptr<CProgramRun> m_pDaemon;
  sd_bus* m_pBus = nullptr;
  sd_bus_slot* m_pSlot = nullptr;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<SRequest> m_requests;
  std::vector<int> m_readEnds;
};

}  // namespace apptest
