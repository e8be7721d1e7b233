#pragma once
// Fakes shared by the kernel tests: a queue that records what is posted to it, a link to a
// peer process, and a module whose behaviour each test chooses.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/BaseModule.h"
#include "kernel/KernelInfo.h"
#include "kernel/LogItem.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/NGSMessageQueue.h"
#include "kernel/ProcessLink.h"

namespace kerneltest {

constexpr auto kWait = std::chrono::seconds(10);

// What a test needs to know of a message after it was handed on.
struct SSeen {
  uint16_t nId = 0;
  CModuleAddress from;
  CModuleAddress to;
  CModuleAddress replyTo;
  int64_t nInnerId = 0;
  uint32_t bWantsReply = 0;
  uint32_t bNoAnswer = 0;
  std::vector<uint8_t> payload;
  std::string strLabel;  // of a log item

  static SSeen Of(const CMessage& m) {
    SSeen s;
    s.nId = m.m_nId;
    s.from = m.m_From;
    s.to = m.m_To;
    s.replyTo = m.m_ReplyTo;
    s.nInnerId = m.m_nInnerId;
    s.bWantsReply = m.m_bWantsReply;
    s.bNoAnswer = m.m_bNoAnswer;
    s.payload.assign(m.GetData(), m.GetData() + m.GetLength());
    return s;
  }
};

// A gate that a module's thread waits at (bounded) until the test opens it.
class CGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kWait, [this] { return m_bOpen; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

// A thread-safe list of records that tests wait on.
class CRecorder {
 public:
  void Add(SSeen seen) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(std::move(seen));
    m_cv.notify_all();
  }
  // Waits (bounded) until the predicate holds for the records; false on time-out.
  bool WaitUntil(const std::function<bool(const std::vector<SSeen>&)>& pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kWait, [&] { return pred(m_items); });
  }
  bool WaitForId(uint16_t nId, size_t nCount = 1) {
    return WaitUntil([&](const std::vector<SSeen>& items) { return CountIn(items, nId) >= nCount; });
  }
  size_t Count(uint16_t nId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountIn(m_items, nId);
  }
  std::vector<SSeen> Items() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }
  std::vector<SSeen> ItemsWithId(uint16_t nId) {
    std::vector<SSeen> out;
    for (SSeen& s : Items())
      if (s.nId == nId) out.push_back(s);
    return out;
  }
  size_t CountLabel(const std::string& strLabel) {
    size_t n = 0;
    for (const SSeen& s : Items()) n += s.strLabel == strLabel;
    return n;
  }

 private:
  static size_t CountIn(const std::vector<SSeen>& items, uint16_t nId) {
    size_t n = 0;
    for (const SSeen& s : items) n += s.nId == nId;
    return n;
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<SSeen> m_items;
};

// Records every post (with the label of a log item) and keeps the messages.
class CCaptureQueue : public CNGSMessageQueue, public CRecorder {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (!pMessage) return;
    SSeen seen = SSeen::Of(*pMessage);
    if (pMessage->m_nId == MSG_LOG_ITEM) {
      CLogItem item;
      pMessage->Rewind();
      pMessage->GetUInt();
      item.Serialize(*pMessage, true);
      seen.strLabel = item.GetLabel();
    }
    Add(std::move(seen));
  }
};

// A link to a peer process that records what the kernel sends over it.
class CLinkStub : public CProcessLink {
 public:
  CLinkStub(std::shared_ptr<CRecorder> pSent, int64_t nComputerId, uint32_t nProcessId, uint8_t nProductId = 23)
      : m_pSent(std::move(pSent)), m_nComputerId(nComputerId), m_nProcessId(nProcessId), m_nProductId(nProductId) {}

  void Send(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage) m_pSent->Add(SSeen::Of(*pMessage));
  }
  // Recorded as kLinkClosed with the notify flag as inner id.
  void Close(bool bNotify) override {
    m_bClosing = true;
    SSeen s;
    s.nId = kLinkClosed;
    s.nInnerId = bNotify;
    m_pSent->Add(s);
  }
  bool IsClosing() const override { return m_bClosing; }
  uint8_t GetPeerProductId() const override { return m_nProductId; }
  uint32_t GetPeerRole() const override { return 0; }
  std::string GetPeerHostName() const override { return "peer"; }
  int64_t GetPeerComputerId() const override { return m_nComputerId; }
  uint32_t GetPeerAddress() const override { return 0x0200007F; }
  uint32_t GetPeerProcessId() const override { return m_nProcessId; }

  static constexpr uint16_t kLinkClosed = 0xFFFE;
  bool m_bClosing = false;

 private:
  std::shared_ptr<CRecorder> m_pSent;
  int64_t m_nComputerId;
  uint32_t m_nProcessId;
  uint8_t m_nProductId;
};

// A module whose message handler and start are chosen by the test. It records, on its
// recorder, every message it handles (by id) and every call of the interface, under these ids.
constexpr uint16_t kSeenStart = 0xF000;
constexpr uint16_t kSeenTimer = 0xF001;
constexpr uint16_t kSeenAnnounced = 0xF002;
constexpr uint16_t kSeenLogItem = 0xF003;
constexpr uint16_t kSeenDestroyed = 0xF004;
constexpr uint16_t kSeenConnected = 0xF005;
constexpr uint16_t kSeenKernelInfo = 0xF006;
constexpr uint16_t kSeenLinkFailed = 0xF007;  // OnKernelNotice, with the port

class CProbeModule : public CBaseModule {
 public:
  using MessageHandler = std::function<std::unique_ptr<CMessage>(CProbeModule&, CMessage&)>;

  CProbeModule(std::shared_ptr<CRecorder> pSeen, MessageHandler handler = nullptr,
               std::function<void(CProbeModule&)> onStart = nullptr,
               std::function<void(CProbeModule&)> onTimer = nullptr)
      : m_pSeen(std::move(pSeen)), m_Handler(std::move(handler)), m_OnStart(std::move(onStart)),
        m_OnTimer(std::move(onTimer)) {}
  ~CProbeModule() override { Note(kSeenDestroyed); }

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    m_pSeen->Add(SSeen::Of(message));
    return m_Handler ? m_Handler(*this, message) : nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
  void OnStart() override {
    Note(kSeenStart);
    if (m_OnStart) m_OnStart(*this);
  }
  void OnTimer() override {
    Note(kSeenTimer);
    if (m_OnTimer) m_OnTimer(*this);
  }
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    SSeen s;
    s.nId = kSeenAnnounced;
    s.from = CModuleAddress(nModuleId, nProcessId, nComputerId);
    s.nInnerId = nActive;
    m_pSeen->Add(s);
  }
  void OnLogItem(const CLogItem& item) override {
    SSeen s;
    s.nId = kSeenLogItem;
    s.strLabel = item.GetLabel();
    m_pSeen->Add(s);
  }
  void OnKernelInfo(const CKernelInfo& info) override { Note(kSeenKernelInfo, info.m_nKey); }
  void OnKernelNotice(uint32_t, uint16_t nPort) override { Note(kSeenLinkFailed, nPort); }
  void OnKernelConnected(uint8_t, int64_t nComputerId, uint32_t, uint32_t nProcessId) override {
    SSeen s;
    s.nId = kSeenConnected;
    s.from = CModuleAddress(0, nProcessId, nComputerId);
    m_pSeen->Add(s);
  }

  void Note(uint16_t nId, int64_t nValue = 0) {
    SSeen s;
    s.nId = nId;
    s.nInnerId = nValue;
    m_pSeen->Add(s);
  }

 private:
  std::shared_ptr<CRecorder> m_pSeen;
  MessageHandler m_Handler;
  std::function<void(CProbeModule&)> m_OnStart;
  std::function<void(CProbeModule&)> m_OnTimer;
};

// A temporary folder, removed with its contents.
class CTempFolder {
 public:
  CTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velion-kernel-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~CTempFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& Path() const { return m_path; }
  // The folder as a data folder text, ending with '/'.
  std::string DataFolder() const { return m_path.string() + "/"; }

 private:
  std::filesystem::path m_path;
};

}  // namespace kerneltest
