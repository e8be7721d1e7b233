#pragma once
#include <atomic>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/LocalSocket.h"

// The local control channel of a server without a desktop: the tray menu's commands ("info",
// "start-console", "close") through a UNIX socket of mode 0600 in the data folder, for the user
// who runs the server.
//
// Wire form, text: the client sends one command line; the server answers with blocks, each a
// kind character, a text and a NUL. Kind '.' ends the exchange (done), '!' ends it (refused or
// failed), '?' asks a question: the client sends one answer line and the server goes on. A
// command or answer line longer than kMaxLine, or one that does not come within its time, ends
// the connection.
struct SControlAnswer {
  enum EKind : char { kDone = '.', kRefused = '!', kQuestion = '?' };
  EKind eKind = kDone;
  std::string strText;
};

class CControlServer {
 public:
  static constexpr size_t kMaxLine = 256;
  static constexpr size_t kMaxConnections = 4;
  static constexpr int64_t kCommandWaitMs = 5000;
  static constexpr int64_t kAnswerWaitMs = 120000;

  // Called on a connection's thread with the command and, after a question, with the answer
  // (pAnswer null the first time; an answer that never came is given as an empty text, so
  // that a question asked is always closed). It must return within a bounded time.
  using Handler = std::function<SControlAnswer(const std::string& strCommand, const std::string* pAnswer)>;

  explicit CControlServer(Handler handler);
  ~CControlServer();
  CControlServer(const CControlServer&) = delete;
  CControlServer& operator=(const CControlServer&) = delete;

  // Listens on strName in strFolder and starts the accept thread. False with the reason.
  bool Start(const std::string& strFolder, const std::string& strName, std::string& strError);
  // Ends the accept thread and every connection, and removes the socket.
  void Stop();
  // Set once Stop has begun: a handler that waits stops waiting.
  bool IsStopping() const { return m_bStopping.load(); }
  const std::atomic<bool>* GetStoppingFlag() const { return &m_bStopping; }

 private:
  struct SConnection {
    platform::CTcpSocket socket;
    std::thread thread;
    std::atomic<bool> bDone{false};
  };

  void AcceptLoop();
  void Serve(SConnection& connection);
  void JoinFinished(bool bAll);

  Handler m_Handler;
  platform::CLocalListener m_Listener;
  std::thread m_AcceptThread;
  std::atomic<bool> m_bStopping{false};
  std::mutex m_mutex;  // guards m_Connections
  std::list<std::unique_ptr<SConnection>> m_Connections;
};

// The client side, as `VelionCyclingServer ctl <command> [answer]` runs it: sends the command,
// prints each text on out, and answers a question with pAnswer when given, else with a line
// read from in. 0 when the exchange ended done, 1 when refused or when no server answers (the
// reason on err).
int RunControlClient(const std::string& strFolder, const std::string& strName, const std::string& strCommand,
                     const std::string* pAnswer, std::istream& in, std::ostream& out, std::ostream& err);
