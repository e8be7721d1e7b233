#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/TcpSocket.h"

namespace platform {

// A local control channel: a UNIX stream socket in a folder, mode 0600, that only processes of
// the same user (or root) may use. The connections it gives are CTcpSocket objects: every
// transfer has the same time-outs as on a network link. The folder is reached through its
// descriptor, so a long folder path does not run into the socket address's size.
class CLocalListener {
 public:
  CLocalListener() = default;
  ~CLocalListener();
  CLocalListener(const CLocalListener&) = delete;
  CLocalListener& operator=(const CLocalListener&) = delete;

  // Binds strName in strFolder and listens. A socket left there by an earlier run that no one
  // answers on is replaced; a live one, or anything that is not a socket, refuses (EADDRINUSE
  // or EEXIST in nError).
  bool Listen(const std::string& strFolder, const std::string& strName, int& nError);
  // Waits for a connection of this user; a peer of another user is closed at once and the
  // wait goes on. kClosed when interrupted or closed.
  ESocketStatus Accept(CTcpSocket& socket, int64_t nTimeoutMillis);
  // Makes every current and later Accept return kClosed. Safe from any thread.
  void Interrupt();
  // Removes the socket file (when it is still the one bound here). Must run when no thread is
  // in Accept any more.
  void Close();
  bool IsListening() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  int m_wakeFd = -1;
  int m_folderFd = -1;
  std::string m_strName;
  dev_t m_nDevice = 0;
  ino_t m_nInode = 0;
};

// Connects to the socket strName in strFolder. kError (ENOENT, ECONNREFUSED in nError) when no
// one listens there.
ESocketStatus ConnectLocal(const std::string& strFolder, const std::string& strName, CTcpSocket& socket,
                           int& nError);

}  // namespace platform
