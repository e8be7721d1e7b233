#pragma once
// A pseudo-terminal pair for serial-port tests: the port under test opens the slave's path,
// the test plays the device on the master.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ptytest {

class CPseudoTerminal {
 public:
  CPseudoTerminal() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
    char sz[128];
    if (ptsname_r(m_master, sz, sizeof sz) == 0) m_strSlave = sz;
    // Keep the slave side alive while the port under test closes and reopens it, so that the
    // master does not see a hang-up in between.
    m_keepSlave = open(m_strSlave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The device side sends and reads bytes as they are.
    termios tio{};
    if (tcgetattr(m_master, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(m_master, TCSANOW, &tio);
    }
  }
  ~CPseudoTerminal() {
    CloseMaster();
    ReleaseSlave();
  }
  CPseudoTerminal(const CPseudoTerminal&) = delete;
  CPseudoTerminal& operator=(const CPseudoTerminal&) = delete;

  bool IsValid() const { return m_master >= 0 && !m_strSlave.empty(); }
  const std::string& SlavePath() const { return m_strSlave; }
  int Master() const { return m_master; }

  // The device's side stops holding the slave open: a close of the port under test is then
  // a real hang-up for the master.
  void ReleaseSlave() {
    if (m_keepSlave >= 0) close(m_keepSlave);
    m_keepSlave = -1;
  }
  // Unplugs the device: the port's side sees a hang-up.
  void CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
  }

  bool Send(const std::vector<uint8_t>& bytes) const {
    size_t n = 0;
    while (n < bytes.size()) {
      const ssize_t w = write(m_master, bytes.data() + n, bytes.size() - n);
      if (w <= 0) return false;
      n += static_cast<size_t>(w);
    }
    return true;
  }

  // Reads until nCount bytes came, never more, or nothing came for nWaitMillis; what came.
  std::vector<uint8_t> Receive(size_t nCount, int nWaitMillis = 10000) const {
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    while (out.size() < nCount) {
      pollfd fd{m_master, POLLIN, 0};
      if (poll(&fd, 1, nWaitMillis) <= 0 || !(fd.revents & POLLIN)) break;
      const size_t nWant = nCount - out.size() < sizeof buffer ? nCount - out.size() : sizeof buffer;
      const ssize_t n = read(m_master, buffer, nWant);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  // The slave's line settings as the port under test left them (a pty master reports its
  // slave's termios).
  bool LineSettings(termios& tio) const { return tcgetattr(m_master, &tio) == 0; }

 private:
  int m_master = -1;
  int m_keepSlave = -1;
  std::string m_strSlave;
};

}  // namespace ptytest
