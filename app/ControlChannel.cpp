/*
 * Serves short text commands over a local socket, one exchange per connection. An accept thread
 * takes connections and gives each its own thread, which reads a line, passes it to the handler
 * and sends the answer back as a block; a question adds a second line and a second handler call.
 * The accept loop and Stop share the connection list under m_mutex, and the stop flag ends waits
 * early. The client function speaks the other end of the exchange and turns the last block's kind
 * into an exit code.
 */
#include "app/ControlChannel.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>
#include <ostream>

#include "platform/Clock.h"

namespace {

// Longest single wait in the accept loop and in ReadLine, so both look at the stop flag about five
// times a second.
constexpr int64_t kAcceptTurnMs = 200;
constexpr int64_t kSendStallMs = 5000;
constexpr int64_t kClientWaitMs = 30000;
constexpr size_t kMaxBlock = 1 << 16;

// One line of at most nMax bytes within the time, without its end; false when the peer
// closed, took too long, sent too much or the stop flag came up.
bool ReadLine(platform::CTcpSocket& socket, std::string& strLine, size_t nMax, int64_t nWaitMs,
              const std::atomic<bool>& bStopping) {
  strLine.clear();
  // The deadline covers the whole line, not each byte, so a peer that sends slowly does not gain
  // time with every byte.
  const int64_t nDeadline = platform::MonotonicMillis() + nWaitMs;
  for (;;) {
    if (bStopping.load()) return false;
    const int64_t nLeft = nDeadline - platform::MonotonicMillis();
    if (nLeft <= 0) return false;
    char c = 0;
    size_t n = 0;
    // One byte at a time, so that nothing after the line end is taken from the socket and lost to
    // the next ReadLine.
    const platform::ESocketStatus status = socket.Receive(&c, 1, n, std::min<int64_t>(nLeft, kAcceptTurnMs));
    if (status == platform::ESocketStatus::kTimeout) continue;
    if (status != platform::ESocketStatus::kOk) return false;
    if (c == '\n') {
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
      return true;
    }
    // Tested after the line end, so a line of exactly nMax bytes still passes. A '\r' counts until
    // it is stripped: 256 characters followed by "\r\n" are too many.
    if (strLine.size() >= nMax) return false;
    strLine += c;
  }
}

bool SendBlock(platform::CTcpSocket& socket, const SControlAnswer& answer) {
  std::string strBlock(1, static_cast<char>(answer.eKind));
  // A NUL ends the block: the text never holds one.
  for (char c : answer.strText) strBlock += c ? c : ' ';
  strBlock += '\0';
  return socket.SendAll(strBlock.data(), strBlock.size(), kSendStallMs) == platform::ESocketStatus::kOk;
}

}  // namespace

CControlServer::CControlServer(Handler handler) : m_Handler(std::move(handler)) {}

CControlServer::~CControlServer() { Stop(); }

bool CControlServer::Start(const std::string& strFolder, const std::string& strName, std::string& strError) {
  // Assigning to a std::thread that is still joinable ends the program, so an earlier run is
  // joined first. The flag is cleared only after that, or the old threads could miss it.
  Stop();
  m_bStopping.store(false);
  int nError = 0;
  if (!m_Listener.Listen(strFolder, strName, nError)) {
    strError = "Cannot listen on " + strFolder + strName + ": " + std::strerror(nError);
    return false;
  }
  m_AcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void CControlServer::Stop() {
  m_bStopping.store(true);
  m_Listener.Interrupt();
  // The accept thread must be gone before the sockets are shut down; otherwise it could add a
  // connection that the loop below has already passed.
  if (m_AcceptThread.joinable()) m_AcceptThread.join();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& pConnection : m_Connections) pConnection->socket.Shutdown();
  }
  JoinFinished(true);
  m_Listener.Close();
}

void CControlServer::JoinFinished(bool bAll) {
  // Entries are moved out under the lock and joined after it is released, so a slow handler does
  // not keep the mutex locked while its thread is awaited.
  std::list<std::unique_ptr<SConnection>> finished;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_Connections.begin(); it != m_Connections.end();) {
      if (bAll || (*it)->bDone.load()) {
        finished.push_back(std::move(*it));
        it = m_Connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& pConnection : finished)
    if (pConnection->thread.joinable()) pConnection->thread.join();
}

void CControlServer::AcceptLoop() {
  while (!m_bStopping.load()) {
    platform::CTcpSocket socket;
    const platform::ESocketStatus status = m_Listener.Accept(socket, kAcceptTurnMs);
    // Runs on every turn, timeouts included, so finished connections soon stop counting towards
    // kMaxConnections.
    JoinFinished(false);
    if (status == platform::ESocketStatus::kClosed) return;
    if (status == platform::ESocketStatus::kError) {
      // Out of descriptors, say: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptTurnMs));
      continue;
    }
    if (status != platform::ESocketStatus::kOk) continue;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_Connections.size() >= kMaxConnections) {
      // Sending may take up to kSendStallMs, so the list is not kept locked for it.
      lock.unlock();
      SendBlock(socket, {SControlAnswer::kRefused, "The server is busy with other control commands."});
      continue;
    }
    auto pConnection = std::make_unique<SConnection>();
    pConnection->socket = std::move(socket);
    // The object lives on the heap, so this reference stays good when the pointer moves into the
    // list and later into JoinFinished's own list, which frees it only after the join.
    SConnection& connection = *pConnection;
    m_Connections.push_back(std::move(pConnection));
    connection.thread = std::thread([this, &connection] {
      Serve(connection);
      connection.bDone.store(true);
    });
  }
}

void CControlServer::Serve(SConnection& connection) {
  std::string strCommand;
  if (!ReadLine(connection.socket, strCommand, kMaxLine, kCommandWaitMs, m_bStopping)) return;
  SControlAnswer answer = m_Handler(strCommand, nullptr);
  // Only a question that was really sent goes on to the second line; any other answer ends the
  // exchange here, whether or not it was delivered.
  if (!SendBlock(connection.socket, answer) || answer.eKind != SControlAnswer::kQuestion) {
    // A question that cannot be put is answered with nothing, which keeps everything as it is.
    if (answer.eKind == SControlAnswer::kQuestion) {
      const std::string strNone;
      m_Handler(strCommand, &strNone);
    }
    return;
  }
  std::string strAnswer;
  // A missing answer becomes an empty one, so the handler's second call is made in any case and
  // can close what the question opened.
  if (!ReadLine(connection.socket, strAnswer, kMaxLine, kAnswerWaitMs, m_bStopping)) strAnswer.clear();
  answer = m_Handler(strCommand, &strAnswer);
  SendBlock(connection.socket, answer);
}

int RunControlClient(const std::string& strFolder, const std::string& strName, const std::string& strCommand,
                     const std::string* pAnswer, std::istream& in, std::ostream& out, std::ostream& err) {
  platform::CTcpSocket socket;
  int nError = 0;
  if (platform::ConnectLocal(strFolder, strName, socket, nError) != platform::ESocketStatus::kOk) {
    err << "No server answers on " << strFolder << strName << ": " << std::strerror(nError) << "\n";
    return 1;
  }
  const std::string strLine = strCommand + "\n";
  if (socket.SendAll(strLine.data(), strLine.size(), kSendStallMs) != platform::ESocketStatus::kOk) {
    err << "The server closed the control connection.\n";
    return 1;
  }
  std::string strBlock;
  for (;;) {
    char buffer[4096];
    size_t n = 0;
    const platform::ESocketStatus status = socket.Receive(buffer, sizeof buffer, n, kClientWaitMs);
    if (status != platform::ESocketStatus::kOk) {
      err << (status == platform::ESocketStatus::kTimeout ? "The server does not answer.\n"
                                                           : "The server closed the control connection.\n");
      return 1;
    }
    // Receives do not follow block borders: one may bring half a block or several, so bytes gather
    // here until a NUL is found.
    strBlock.append(buffer, n);
    size_t nEnd;
    while ((nEnd = strBlock.find('\0')) != std::string::npos) {
      // For "?Sure" and its NUL, nEnd is 5: the kind is '?', the text is the 4 characters from
      // index 1, and 6 bytes are erased. A lone NUL has no kind and counts as refused.
      const char cKind = nEnd > 0 ? strBlock[0] : static_cast<char>(SControlAnswer::kRefused);
      const std::string strText = nEnd > 0 ? strBlock.substr(1, nEnd - 1) : std::string();
      strBlock.erase(0, nEnd + 1);
      out << strText;
      if (strText.empty() || strText.back() != '\n') out << "\n";
      out.flush();
      if (cKind == SControlAnswer::kDone) return 0;
      if (cKind != SControlAnswer::kQuestion) return 1;
      std::string strAnswer;
      if (pAnswer) {
        strAnswer = *pAnswer;
      } else if (!std::getline(in, strAnswer)) {
        strAnswer.clear();
      }
      // Cut to the server's limit, since ReadLine would reject a longer line and Serve would then
      // pass on an empty answer.
      strAnswer = strAnswer.substr(0, CControlServer::kMaxLine) + "\n";
      socket.SendAll(strAnswer.data(), strAnswer.size(), kSendStallMs);
    }
    // Complete blocks are already taken out, so this limits only the one still unfinished.
    if (strBlock.size() > kMaxBlock) {
      err << "The server's answer is too long.\n";
      return 1;
    }
  }
}
