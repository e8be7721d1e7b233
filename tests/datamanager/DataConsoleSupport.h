#pragma once
// A console linked to the built program, as the Data Manager's program tests use it: the link,
// requests with or without waiting for their answer, and everything else the program sends
// kept by id; the program started on a data folder until its modules run, and ended.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace dataprogram {

constexpr int64_t kConsoleComputer = 0x00000A0B0C0D0E0F;
constexpr uint32_t kConsoleProcess = 4343;
constexpr uint16_t kConsoleModule = 0x30;
constexpr uint16_t kDataManager = 4;
constexpr uint16_t kResultManager = 5;

class CDataConsole {
 public:
  bool Link(uint16_t nPort) {
    if (!m_peer.Connect(nPort)) return false;
    if (!m_peer.SendHandshake(linktest::PeerHandshake(kConsoleComputer, kConsoleProcess, 3))) return false;
    return m_peer.ReadHandshake(m_server);
  }
  // Sends the request from the console module, waiting for its answer when asked to; the answer
  // (with the request's id and inner id), or null when the connection ended or nothing came.
  // Whatever else arrives meanwhile is kept (Seen).
  std::unique_ptr<CMessage> Ask(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write,
                                bool bWait, uint16_t nTo = kDataManager) {
    if (!Send(nId, write, bWait, nTo, nModule)) return nullptr;
    const int64_t nInner = m_nInnerId;
    (void)nId;
    for (;;) {
      std::unique_ptr<CMessage> p = m_peer.ReadFrame();
      if (!p) return nullptr;
      if (p->m_nInnerId == nInner && p->m_From.nModuleId == nTo) return p;
      Keep(std::move(p));
    }
  }
  bool Send(uint16_t nId, const std::function<void(CMessage&)>& write, bool bWait = false, uint16_t nTo = kDataManager,
            uint16_t nModule = kConsoleModule) {
    CMessage request(nId, CModuleAddress(nTo, m_server.nProcessId, m_server.nComputerId));
    request.SetSource(CModuleAddress(nModule, kConsoleProcess, kConsoleComputer));
    request.m_nInnerId = ++m_nInnerId;
    request.m_bWantsReply = bWait ? 1 : 0;
    if (write) write(request);
    return m_peer.SendFrame(request);
  }
  // The first message of that id, kept or still to come, that the predicate takes; null when
  // none came in time.
  CMessage* WaitFor(uint16_t nId, const std::function<bool(CMessage&)>& pred = nullptr,
                    std::chrono::seconds limit = apptest::kWait) {
    auto takes = [&](CMessage& m) {
      m.Rewind();
      const bool bTaken = !pred || pred(m);
      m.Rewind();
      return bTaken;
    };
    for (auto& p : m_seen[nId])
      if (takes(*p)) return p.get();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::unique_ptr<CMessage> p = m_peer.ReadFrame(100);
      if (!p) {
        if (m_peer.GetLastStatus() != platform::ESocketStatus::kTimeout) return nullptr;
        continue;
      }
      CMessage* pKept = Keep(std::move(p));
      if (pKept->m_nId == nId && takes(*pKept)) return pKept;
    }
    return nullptr;
  }
  std::vector<std::unique_ptr<CMessage>>& Seen(uint16_t nId) { return m_seen[nId]; }

 private:
  CMessage* Keep(std::unique_ptr<CMessage> p) {
    p->Rewind();
    auto& kept = m_seen[p->m_nId];
    kept.push_back(std::move(p));
    return kept.back().get();
  }

  linktest::CRawPeer m_peer;
  CLinkHandshake m_server;
  int64_t m_nInnerId = 0;
  std::map<uint16_t, std::vector<std::unique_ptr<CMessage>>> m_seen;
};

inline size_t CountOf(const std::string& strText, const std::string& strPart) {
  size_t nCount = 0;
  for (size_t n = strText.find(strPart); n != std::string::npos; n = strText.find(strPart, n + 1)) ++nCount;
  return nCount;
}

// Starts the program on the data folder and waits until the Data Manager and the Result Manager
// run (the day's log holds the lines of every start); the connection port, or -1.
inline int StartProgram(std::unique_ptr<apptest::CProgramRun>& server, const std::filesystem::path& data) {
  const char* const kStarted[] = {"module [4] is started", "module [5] is started"};
  const std::string strBefore = apptest::DayLog(data);
  server = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", data.string()});
  if (!server->IsStarted() || !server->Err().WaitForText("Connection service started on port ")) return -1;
  const bool bStarted = apptest::WaitUntil([&] {
    const std::string strLog = apptest::DayLog(data);
    for (const char* psz : kStarted)
      if (CountOf(strLog, psz) <= CountOf(strBefore, psz)) return false;
    return true;
  });
  return bStarted ? apptest::NumberAfter(server->Err().Text(), "Connection service started on port ") : -1;
}

}  // namespace dataprogram
