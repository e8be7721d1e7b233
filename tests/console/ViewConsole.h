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
  // MSG_SUBSCRIBE with the full-data flag and the version; waits for the answer.
  bool Subscribe(uint32_t nFull, uint32_t nVersion, int64_t nTimeoutMillis);
  bool List(int64_t nTimeoutMillis);
  // Sends the open request of a new view for the handle (a handle in use is refused).
  bool Open(uint32_t nHandle, const std::string& strName, const CParameters& params);
  // Sends the close request and waits for its answer; the view goes with it.
  bool Close(uint32_t nHandle, int64_t nTimeoutMillis);
  // An empty message of the id to a module of the server.
  bool Send(uint16_t nModule, uint16_t nId);
  // Reads and handles frames until the predicate holds or the time is up.
  bool PumpUntil(const std::function<bool()>& pred, int64_t nTimeoutMillis);

  CZBView* FindView(uint32_t nHandle) const;
  // Changes of the kind that reached the view so far (kinds 0 to 3).
  int ChangeCount(uint32_t nHandle, int nKind) const;
  bool IsClosed(uint32_t nHandle) const { return m_closed.count(nHandle) != 0; }

 private:
  class CViewLines;
  void Handle(CMessage& message);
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
  int64_t m_nInnerId = 0;
};

}  // namespace console
