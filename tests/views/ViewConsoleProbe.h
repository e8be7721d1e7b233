#pragma once
// A console of the Result Manager inside a test kernel: it subscribes to module 5 when that is
// announced, keeps a copy of every view it opened (by handle), and runs the test's actions on
// its own thread. The probe is what the test and the console share.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "datamanager/DataManagerTestSupport.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseTimeline.h"
#include "results/ResultManager.h"
#include "views/ViewTestSupport.h"

namespace viewconsole {

using viewtest::CViewReader;
using viewtest::SRow;

constexpr auto kPatience = std::chrono::seconds(60);

// What one view shows, as key -> a summary text of the cells the test compares.
using Summary = std::map<uint32_t, std::string>;
using RowSummary = std::function<std::string(const SRow&)>;

using datatest::WriteFinishLine;

// Shared between the console module and the test: the console's copies of its views by
// handle, and the actions the test hands to the console's thread.
class CConsoleProbe {
 public:
  using Action = std::function<void(CBaseModule&, const CModuleAddress&)>;

  void Apply(const CMessage& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (message.GetLength() < 4) return;
    const uint8_t* p = message.GetData();
    const uint32_t nHandle = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    m_readers[nHandle].Apply(message);
    m_cv.notify_all();
  }
  // Every message from module 5 counts by its id.
  void Count(uint16_t nId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[nId];
    m_cv.notify_all();
  }
  bool WaitCount(uint16_t nId, size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kPatience, [&] { return m_counts[nId] >= nCount; });
  }
  void SetSubscribed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSubscribed = true;
    m_cv.notify_all();
  }
  bool WaitSubscribed() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kPatience, [&] { return m_bSubscribed; });
  }
  // The view's rows summarised; empty before its definition came.
  Summary Rows(uint32_t nHandle, const RowSummary& fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Summary out;
    auto it = m_readers.find(nHandle);
    if (it == m_readers.end()) return out;
    for (const auto& entry : it->second.Rows()) out[entry.first] = fn(entry.second);
    return out;
  }
  // A copy of the console's view of that handle (empty before its definition came).
  CViewReader Reader(uint32_t nHandle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_readers.find(nHandle);
    return it == m_readers.end() ? CViewReader() : it->second;
  }
  // The view's columns; empty before its definition came.
  viewtest::SDefinition Definition(uint32_t nHandle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_readers.find(nHandle);
    return it == m_readers.end() ? viewtest::SDefinition() : it->second.Definition();
  }
  // Waits until the console's copy of the view passes the check (an empty copy before its
  // definition came).
  bool WaitFor(uint32_t nHandle, const std::function<bool(const CViewReader&)>& check) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check(Reader(nHandle))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool IsDefined(uint32_t nHandle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_readers.find(nHandle);
    return it != m_readers.end() && it->second.IsDefined();
  }
  void Queue(Action action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_actions.push_back(std::move(action));
  }
  std::deque<Action> TakeActions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Action> actions;
    actions.swap(m_actions);
    return actions;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<uint32_t, CViewReader> m_readers;
  std::deque<Action> m_actions;
  std::map<uint16_t, size_t> m_counts;
  bool m_bSubscribed = false;
};

// A console of the Result Manager: subscribes as a full client when module 5 starts, keeps its
// copies of the views it opened, and runs the test's actions.
class CViewConsole : public CBaseModule {
 public:
  // The test wakes the console with a message of that id from the commander module.
  CViewConsole(std::shared_ptr<CConsoleProbe> pProbe, uint16_t nCommander, uint16_t nCmdRun)
      : m_pProbe(std::move(pProbe)), m_nCommander(nCommander), m_nCmdRun(nCmdRun) {}
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == m_nCmdRun && message.m_From.nModuleId == m_nCommander) {
      for (auto& action : m_pProbe->TakeActions()) action(*this, m_server);
    } else if (message.m_From.nModuleId == CResultManager::kModuleId) {
      m_pProbe->Count(message.m_nId);
      if (message.m_nId == MSG_SUBSCRIBE) m_pProbe->SetSubscribed();
      if (message.m_nId == MSG_VIEW_OPEN || viewtest::IsRowsId(message.m_nId)) m_pProbe->Apply(message);
    }
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (nModuleId != CResultManager::kModuleId || !nActive || m_bAsked) return;
    m_server = CModuleAddress(nModuleId, nProcessId, nComputerId);
    m_bAsked = true;
    auto p = std::make_unique<CMessage>(MSG_SUBSCRIBE, m_server);
    p->WriteUInt(1).WriteUInt(CResultManager::kProtocolVersion);
    KernelSendMessage(p.release());
  }

 private:
  std::shared_ptr<CConsoleProbe> m_pProbe;
  CModuleAddress m_server = CModuleAddress(CResultManager::kModuleId, 0, 0);
  uint16_t m_nCommander;
  uint16_t m_nCmdRun;
  bool m_bAsked = false;
};

}  // namespace viewconsole
