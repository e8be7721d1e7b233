#pragma once
// The test console's session: one link to a server (the link tests' raw peer), a subscription
// to its Result Manager and one CZBView per view handle. Every view message is handed, after
// its handle, to the view of that handle; what happens is written as lines to an output
// (see ViewConsoleMain.cpp for the line forms).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/LinkProtocol.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "views/client/ZBView.h"
#include "views/client/ZBViewObserver.h"

namespace console {

constexpr uint16_t kResultManager = 5;
constexpr uint16_t kConsoleModule = 0x30;
constexpr uint32_t kResultProtocol = 0x01010000;

using LineFn = std::function<void(const std::string&)>;

class CViewConsole {
 public:
  CViewConsole(int64_t nComputerId, uint32_t nProcessId, LineFn out);
  ~CViewConsole();

  bool Link(uint16_t nPort);
  // To a server at another address, from a socket made on the calling thread (whose network
  // namespace it keeps).
  bool Link(uint32_t nAddress, uint16_t nPort);
  // MSG_SUBSCRIBE with the full-data flag and the version; waits for the answer.
  bool Subscribe(uint32_t nFull, uint32_t nVersion, int64_t nTimeoutMillis);
  bool List(int64_t nTimeoutMillis);
  // Sends the open request of a new view for the handle (a handle in use is refused).
  bool Open(uint32_t nHandle, const std::string& strName, const CParameters& params);
  // Sends the close request and waits for its answer; the view goes with it.
  bool Close(uint32_t nHandle, int64_t nTimeoutMillis);
  // An empty message of the id to a module of the server.
  bool Send(uint16_t nModule, uint16_t nId);
  // A message to a module of the server, not waited for.
  bool Post(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write);
  // Tells whether an announcement (read from the start of its payload) is the one the asked
  // request caused.
  using AnswerTest = std::function<bool(CMessage&)>;
  // A request to a module of the server and its answer: the reply under the request's inner id
  // or, for a change the module announces to every client, the announcement under the
  // request's id with inner id 0. An announcement names no request: the same id may announce
  // another client's change, or one the server made itself (the Data Manager's passings of a
  // flag's lap), and may come while this request waits; with isOwn only the one it accepts is
  // the answer, every other is handled as it comes. View messages that come meanwhile are
  // applied. Null on time-out or when the server answers that it did not take the request. A
  // request that is not answered but announced (as a lap added to a run's table) is sent
  // without asking for a reply.
  std::unique_ptr<CMessage> Ask(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write,
                                int64_t nTimeoutMillis, bool bWantsReply = true, AnswerTest isOwn = nullptr);
  // Reads and handles frames until the predicate holds or the time is up.
  bool PumpUntil(const std::function<bool()>& pred, int64_t nTimeoutMillis);

  CZBView* FindView(uint32_t nHandle) const;
  // Changes of the kind that reached the view so far (kinds 0 to 3).
  int ChangeCount(uint32_t nHandle, int nKind) const;
  bool IsClosed(uint32_t nHandle) const { return m_closed.count(nHandle) != 0; }
  // Writes the first view messages received for the handle as an input of the client view fuzz
  // target (a flags byte, then per message its step byte, u16 length and body); false when
  // nothing was received or the file cannot be written.
  bool WriteSeed(uint32_t nHandle, const std::string& strPath, size_t nMaxMessages) const;
  // The handles of the open views, ascending.
  std::vector<uint32_t> Handles() const;

 private:
  class CViewLines;
  void Handle(std::unique_ptr<CMessage> pMessage);
  // Whether an announcement under the asked id is the asked request's (always, without a test).
  bool IsOwn(CMessage& announcement) const;
  void HandleResults(CMessage& message);
  void HandleView(CMessage& message);
  bool SendMessage(CMessage& message);
  CModuleAddress ServerModule(uint16_t nModule) const;

  int64_t m_nComputerId;
  uint32_t m_nProcessId;
  LineFn m_out;
  linktest::CRawPeer m_peer;
  CLinkHandshake m_server;
  bool m_bLinked = false;
  bool m_bSubscribeAnswered = false;
  bool m_bListAnswered = false;
  std::map<uint32_t, std::unique_ptr<CZBView>> m_views;
  std::map<uint32_t, std::unique_ptr<CViewLines>> m_observers;
  std::map<uint32_t, std::string> m_closed;
  // The view messages received, by handle: id and body after the handle.
  std::map<uint32_t, std::vector<std::pair<uint16_t, std::vector<uint8_t>>>> m_received;
  int64_t m_nInnerId = 0;
  // The request being asked: its module, id and inner id, and the answer once it came.
  uint16_t m_nAskModule = 0;
  uint16_t m_nAskId = 0;
  int64_t m_nAskInner = 0;
  AnswerTest m_isOwn;
  std::unique_ptr<CMessage> m_pAnswer;
};

}  // namespace console
