#pragma once
// What the Data Manager's tests share:
// - CCallLog and CStandInList: a list for any slot that writes every step the module asks of
//   it into a thread-safe call log ("<slot>:<step>[:<detail>]") and answers requests with a
//   handler the test gives; StandInLists() makes them for chosen slots.
// - CDataTestClient with CDataClientHandle: a client module that subscribes (hello, then
//   register on the hello's answer), records every message it receives, and sends or asks
//   what the test tells it to from its own thread.
// - DataManagerKernelTest: a real kernel of one process running the Data Manager on a
//   temporary data folder, any number of test clients and, when asked, a stand-in decoder
//   module that accepts the Data Manager's subscription.
// - CDirectDataManager: the module driven on the test's thread, with what it sends and logs
//   kept, for the steps no message reaches (settings change, load and save walks).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataclient/DMComm.h"
#include "datamanager/DMList.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"
#include "kernel/LogItem.h"
#include "kernel/MessageIds.h"
#include "model/BasePassing.h"
#include "model/BaseTimeline.h"

namespace datatest {

using kerneltest::CCaptureQueue;
using kerneltest::CRecorder;
using kerneltest::CTempFolder;
using kerneltest::SSeen;
using kerneltest::kWait;

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0404;
constexpr uint32_t kOwnProcess = 4444;
constexpr const char* kHostName = "timing-pc";
// Client modules of the tests: kFirstClient, kFirstClient + 1, ...
constexpr uint16_t kFirstClient = 0x21;
// The sender of the tests' commands to a client.
constexpr uint16_t kCommander = 0x50;
// A client runs the actions the test queued when it receives this.
constexpr uint16_t kCmdRun = 0x7301;
// A client records the outcome of an Ask under this label: the reply, or a record with the
// request's id and inner id and bNoAnswer set.
constexpr const char* kAnswerLabel = "answer";

// An object's form as a change request carries it: its serialised form without the length word
// that a stored form begins with.
template <class T>
void WriteForm(CMessage& m, T& object) {
  CZBBuffer form;
  object.Serialize(form, false);
  m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
}

// A finish line (timeline 1) on the default track 0, as MSG_TIMELINE_ADDED carries it.
inline void WriteFinishLine(CMessage& m) {
  CBaseTimeline timeline;
  timeline.SetId(1);
  timeline.SetName("Finish");
  timeline.SetFlags(0x02);
  m.WriteUInt(0);
  timeline.Serialize(m, false);
}

inline CModuleAddress DataManagerAddress() { return CModuleAddress(CDataManager::kModuleId, kOwnProcess, kOwnComputer); }
inline CModuleAddress ClientAddress(uint16_t nModuleId) { return CModuleAddress(nModuleId, kOwnProcess, kOwnComputer); }

inline std::vector<uint8_t> Bytes(const CZBBuffer& buffer) {
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}
// The u32 words of a payload (its tail of fewer than four bytes is left out).
inline std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
    words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24);
  return words;
}
// The string at the start of a payload.
inline std::string StringAt(const std::vector<uint8_t>& bytes) {
  CZBBuffer buffer;
  buffer.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buffer.Rewind();
  const std::string s = buffer.GetString();
  return buffer.IsFailed() ? "(cut)" : s;
}

// --- stand-in lists ----------------------------------------------------------------------------

class CCallLog {
 public:
  void Add(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(strLine);
    m_cv.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // The lines that do not hold the text (LinesBut(":save:"): the steps but the saves that
  // follow every request), in order.
  std::vector<std::string> LinesBut(const std::string& strPart) {
    std::vector<std::string> out;
    for (const std::string& s : Lines())
      if (s.find(strPart) == std::string::npos) out.push_back(s);
    return out;
  }
  // The lines that begin with the text, in order.
  std::vector<std::string> LinesWith(const std::string& strStart) {
    std::vector<std::string> out;
    for (const std::string& s : Lines())
      if (s.compare(0, strStart.size(), strStart) == 0) out.push_back(s);
    return out;
  }
  size_t Count(const std::string& strLine) {
    const std::vector<std::string> lines = Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), strLine));
  }
  bool WaitFor(const std::string& strLine, size_t nCount = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), strLine)) >= nCount;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};

// How a stand-in list answers a request it is given.
using ListHandler = std::function<std::unique_ptr<CMessage>(CDataManager& owner, CMessage& request)>;

// The snapshot marker of a stand-in: its list part, one u32.
inline uint32_t ListMarker(EDMList eList) { return 0x5000u + static_cast<uint32_t>(eList); }

class CStandInList : public CDMList {
 public:
  CStandInList(EDMList eList, CDataManager& owner, std::shared_ptr<CCallLog> pLog, ListHandler handler)
      : m_eList(eList), m_owner(owner), m_pLog(std::move(pLog)), m_handler(std::move(handler)) {}
  ~CStandInList() override { Note("destroyed"); }

  // "<slot>:message:<id>" with the read cursor where the list got it.
  std::unique_ptr<CMessage> OnMessage(CMessage& message) override {
    Note("message:" + std::to_string(message.m_nId) + "@" + std::to_string(message.GetPosition()));
    return m_handler ? m_handler(m_owner, message) : nullptr;
  }
  void WriteSnapshot(CZBBuffer& buffer) const override { buffer.WriteUInt(ListMarker(m_eList)); }
  void Clear() override { Note("clear"); }
  void Load() override { Note("load"); }
  void Open() override { Note("open"); }
  void Close() override { Note("close"); }
  void Save(bool bOnlyWhenChanged) override { Note(bOnlyWhenChanged ? "save:changed" : "save:all"); }
  void FlagOrphans() override { Note("orphans"); }
  void RemoveClient(const CModuleAddress& address) override {
    Note("removeclient:" + std::to_string(address.nModuleId));
  }
  void AddFieldValue(uint32_t nKind) override { Note("addfield:" + std::to_string(nKind)); }
  void RemoveFieldValue(uint32_t nKind, int nIndex) override {
    Note("removefield:" + std::to_string(nKind) + ":" + std::to_string(nIndex));
  }
  void AddPassings(CObjectVector<CBasePassing>& passings) override {
    std::string strText = "passings";
    for (CBasePassing* p : passings) strText += ":" + std::to_string(p->GetTransponderNumber());
    Note(strText);
  }

 private:
  void Note(const std::string& strWhat) const { m_pLog->Add(std::string(GetDMListName(m_eList)) + ":" + strWhat); }

  EDMList m_eList;
  CDataManager& m_owner;
  std::shared_ptr<CCallLog> m_pLog;
  ListHandler m_handler;
};

// A list factory with stand-ins in the given slots (every slot when none is given) and the
// handlers given per slot.
inline std::function<std::unique_ptr<CDMList>(EDMList, CDataManager&)> StandInLists(
    std::shared_ptr<CCallLog> pLog, std::vector<EDMList> slots = {}, std::map<EDMList, ListHandler> handlers = {}) {
  return [pLog, slots, handlers](EDMList eList, CDataManager& owner) -> std::unique_ptr<CDMList> {
    if (!slots.empty() && std::find(slots.begin(), slots.end(), eList) == slots.end()) return nullptr;
    auto it = handlers.find(eList);
    return std::make_unique<CStandInList>(eList, owner, pLog, it == handlers.end() ? nullptr : it->second);
  };
}

// A handler that announces the request under its id with the request's payload, by the
// protocol's delivery for that id.
inline ListHandler Announcing() {
  return [](CDataManager& owner, CMessage& request) {
    std::unique_ptr<CMessage> p = CDataManager::NewAnnouncement(request);
    p->WriteBytes(request.GetData(), request.GetLength());
    return owner.AnnounceChange(request, std::move(p));
  };
}

// --- the test client ---------------------------------------------------------------------------

class CDataTestClient;

struct SClientOptions {
  uint32_t nProtocolWord = kDataProtocolWord;
  // Hello when the Data Manager is announced, register when the hello is answered with 0.
  bool bSubscribe = true;
};

// What the test and a client module share. The test queues actions; the module runs them on
// its own thread when the kernel delivers kCmdRun, and records every message it receives.
class CDataClientHandle {
 public:
  using Action = std::function<void(CDataTestClient&)>;

  CDataClientHandle(uint16_t nModuleId, SClientOptions options) : m_nModuleId(nModuleId), m_options(options) {}

  uint16_t ModuleId() const { return m_nModuleId; }
  CModuleAddress Address() const { return ClientAddress(m_nModuleId); }
  const SClientOptions& Options() const { return m_options; }
  CRecorder& Seen() { return m_seen; }

  // Runs the action on the client's thread, soon.
  void Do(Action action) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_actions.push_back(std::move(action));
    }
    auto pWake = std::make_unique<CMessage>(kCmdRun, CModuleAddress(m_nModuleId, 0, 0));
    pWake->SetSource(CModuleAddress(kCommander, kOwnProcess, kOwnComputer));
    m_pKernel->Post(std::move(pWake));
  }
  inline void Hello(uint32_t nWord = kDataProtocolWord);
  inline void Register();
  inline void Unregister();
  // Sends a request to the Data Manager, its payload written by the function.
  inline void Send(uint16_t nId, std::function<void(CMessage&)> write = nullptr, int64_t nInnerId = 0);
  // The same, waiting for the answer, which is recorded under kAnswerLabel.
  inline void Ask(uint16_t nId, std::function<void(CMessage&)> write = nullptr, int64_t nInnerId = 0);

  // Messages received from the Data Manager (answers of Ask excluded).
  std::vector<SSeen> Received(uint16_t nId) {
    std::vector<SSeen> out;
    for (const SSeen& s : m_seen.Items())
      if (s.nId == nId && s.strLabel.empty()) out.push_back(s);
    return out;
  }
  bool WaitReceived(uint16_t nId, size_t nCount = 1) {
    return m_seen.WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.nId == nId && s.strLabel.empty();
      return n >= nCount;
    });
  }
  // The answer recorded for the Ask with that inner id; false on time-out.
  bool WaitAnswer(int64_t nInnerId, SSeen& answer) {
    bool bFound = false;
    m_seen.WaitUntil([&](const std::vector<SSeen>& items) {
      for (const SSeen& s : items)
        if (s.strLabel == kAnswerLabel && s.nInnerId == nInnerId) {
          answer = s;
          bFound = true;
        }
      return bFound;
    });
    return bFound;
  }
  // Subscribed and holding the snapshot.
  bool WaitSubscribed() { return WaitReceived(MSG_ALL_DATA); }

  std::deque<Action> TakeActions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Action> actions;
    actions.swap(m_actions);
    return actions;
  }
  void SetKernel(CKernelThread* pKernel) { m_pKernel = pKernel; }

 private:
  const uint16_t m_nModuleId;
  const SClientOptions m_options;
  CRecorder m_seen;
  std::mutex m_mutex;
  std::deque<Action> m_actions;
  CKernelThread* m_pKernel = nullptr;
};

class CDataTestClient : public CBaseModule {
 public:
  explicit CDataTestClient(std::shared_ptr<CDataClientHandle> pHandle) : m_pHandle(std::move(pHandle)) {}

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == kCmdRun && message.m_From.nModuleId == kCommander) {
      for (CDataClientHandle::Action& action : m_pHandle->TakeActions()) action(*this);
      return nullptr;
    }
    m_pHandle->Seen().Add(SSeen::Of(message));
    if (message.m_From.nModuleId == CDataManager::kModuleId && message.m_nId == MSG_SUBSCRIBE &&
        m_pHandle->Options().bSubscribe && !m_bRegistered) {
      m_bRegistered = true;
      Send(MSG_ALL_DATA, nullptr, 0);
    }
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t, int64_t, uint32_t nActive) override {
    if (nModuleId != CDataManager::kModuleId || !nActive || !m_pHandle->Options().bSubscribe || m_bHelloSent) return;
    m_bHelloSent = true;
    Hello(m_pHandle->Options().nProtocolWord);
  }

  void Hello(uint32_t nWord) {
    Send(MSG_SUBSCRIBE, [nWord](CMessage& m) { m.WriteUInt(1).WriteUInt(nWord); }, 0);
  }
  std::unique_ptr<CMessage> NewRequest(uint16_t nId, const std::function<void(CMessage&)>& write, int64_t nInnerId) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(CDataManager::kModuleId, 0, 0));
    p->m_nInnerId = nInnerId;
    if (write) write(*p);
    return p;
  }
  void Send(uint16_t nId, const std::function<void(CMessage&)>& write, int64_t nInnerId) {
    KernelSendMessage(NewRequest(nId, write, nInnerId));
  }
  void Ask(uint16_t nId, const std::function<void(CMessage&)>& write, int64_t nInnerId) {
    std::unique_ptr<CMessage> pReply = KernelSendMessageAndWait(NewRequest(nId, write, nInnerId));
    SSeen seen;
    if (pReply) {
      seen = SSeen::Of(*pReply);
    } else {
      seen.nId = nId;
      seen.nInnerId = nInnerId;
      seen.bNoAnswer = 1;
    }
    seen.strLabel = kAnswerLabel;
    m_pHandle->Seen().Add(seen);
  }

 private:
  std::shared_ptr<CDataClientHandle> m_pHandle;
  bool m_bHelloSent = false;
  bool m_bRegistered = false;
};

inline void CDataClientHandle::Hello(uint32_t nWord) {
  Do([nWord](CDataTestClient& c) { c.Hello(nWord); });
}
inline void CDataClientHandle::Register() {
  Do([](CDataTestClient& c) { c.Send(MSG_ALL_DATA, nullptr, 0); });
}
inline void CDataClientHandle::Unregister() {
  Do([](CDataTestClient& c) { c.Send(MSG_UNSUBSCRIBE, nullptr, 0); });
}
inline void CDataClientHandle::Send(uint16_t nId, std::function<void(CMessage&)> write, int64_t nInnerId) {
  Do([=](CDataTestClient& c) { c.Send(nId, write, nInnerId); });
}
inline void CDataClientHandle::Ask(uint16_t nId, std::function<void(CMessage&)> write, int64_t nInnerId) {
  Do([=](CDataTestClient& c) { c.Ask(nId, write, nInnerId); });
}

// --- a kernel with the Data Manager ------------------------------------------------------------

// The decoder module's stand-in: accepts the Data Manager's subscription and records what it
// receives.
constexpr uint16_t kDecoderModule = 3;
inline CModuleAddress DecoderAddress() { return CModuleAddress(kDecoderModule, kOwnProcess, kOwnComputer); }

class DataManagerKernelTest : public testing::Test {
 protected:
  struct SSetup {
    std::vector<SClientOptions> clients;
    // The Data Manager's lists; null: the system's own.
    std::function<std::unique_ptr<CDMList>(EDMList, CDataManager&)> lists;
    bool bDecoderModule = false;
    std::function<bool(const std::string&)> isFatFileSystem = [](const std::string&) { return false; };
    // Runs before the kernel starts (to set handlers of kernel requests).
    std::function<void(CKernelThread&)> beforeStart;
    // Makes the Data Manager; null: a CDataManager.
    std::function<CDataManager*(const SDataManagerSetup&)> makeDataManager;
  };

  // Starts the kernel with the Data Manager, the clients (kFirstClient onwards) and the stand-in
  // decoder module, and waits until every module has started.
  void StartKernel(SSetup setup) {
    CKernelIdentity own;
    own.nRole = kRoleDataServer;
    own.nComputerId = kOwnComputer;
    own.nProcessId = kOwnProcess;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_folder.DataFolder();
    m_pKernel = std::make_unique<CKernelThread>(&m_host, own);
    m_pKernel->SetLoggingQueue(&m_logging);
    SDataManagerSetup dm;
    dm.strDataFolder = m_folder.DataFolder();
    dm.strHostName = kHostName;
    dm.createList = setup.lists;
    dm.isFatFileSystem = setup.isFatFileSystem;
    size_t nModules = 1;
    auto make = setup.makeDataManager;
    ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(CDataManager::kModuleId, CDataManager::kModuleName, 0,
                                                          [dm, make] { return make ? make(dm) : new CDataManager(dm); })),
              nullptr);
    for (size_t i = 0; i < setup.clients.size(); ++i) {
      const uint16_t nId = static_cast<uint16_t>(kFirstClient + i);
      auto pHandle = std::make_shared<CDataClientHandle>(nId, setup.clients[i]);
      pHandle->SetKernel(m_pKernel.get());
      m_clients.push_back(pHandle);
      ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(nId, "Data test client " + std::to_string(i), 0,
                                                            [pHandle] { return new CDataTestClient(pHandle); })),
                nullptr);
      ++nModules;
    }
    if (setup.bDecoderModule) {
      ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(kDecoderModule, "Decoder Manager", 0, [this] {
        return new kerneltest::CProbeModule(m_pDecoderSeen, [](kerneltest::CProbeModule&, CMessage& request) {
          std::unique_ptr<CMessage> pAnswer;
          if (request.m_nId == MSG_DEC_SUBSCRIBE) {
            pAnswer = std::make_unique<CMessage>(MSG_DEC_SUBSCRIBE, request);
            pAnswer->WriteUInt(0).WriteString("decoder-pc");
          }
          return pAnswer;
        });
      })),
                nullptr);
      ++nModules;
    }
    if (setup.beforeStart) setup.beforeStart(*m_pKernel);
    ASSERT_TRUE(m_pKernel->Start());
    m_pKernel->RequestStartAllModules();
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_MODULE_INITIALISED, nModules));
  }
  void TearDown() override { m_pKernel.reset(); }

  CDataClientHandle& Client(size_t i) { return *m_clients.at(i); }

  // Posts a message to the Data Manager as if the module at that address had sent it.
  void PostAs(const CModuleAddress& from, uint16_t nId, const std::function<void(CMessage&)>& write = nullptr) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(CDataManager::kModuleId, 0, 0));
    p->SetSource(from);
    if (write) write(*p);
    m_pKernel->Post(std::move(p));
  }

  // The log items with that label that reached the logging service.
  size_t CountLog(const std::string& strLabel) { return m_logging.CountLabel(strLabel); }
  bool WaitLog(const std::string& strLabel, size_t nCount = 1) {
    return m_logging.WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) n += s.strLabel == strLabel;
      return n >= nCount;
    });
  }

  CTempFolder m_folder;
  CCaptureQueue m_host;
  CCaptureQueue m_logging;
  // The stand-in lists' call log.
  std::shared_ptr<CCallLog> m_pLog = std::make_shared<CCallLog>();
  std::shared_ptr<CRecorder> m_pDecoderSeen = std::make_shared<CRecorder>();
  std::vector<std::shared_ptr<CDataClientHandle>> m_clients;
  std::unique_ptr<CKernelThread> m_pKernel;
};

// --- the module on the test's thread -------------------------------------------------------------

// Keeps what the module sends to clients (and to vanished modules) and the labels it logs.
// Sends through the kernel's own hooks (the timer request, the decoder client's requests) go
// nowhere: the module has no container.
class CDirectDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  using CDataManager::KernelSendMessage;

  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage) m_sent.push_back(SSeen::Of(*pMessage));
    delete pMessage;
  }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t) override {
    m_logs.push_back(strLabel + ":" + std::to_string(nPriority) + ":" + strText);
  }
  size_t CountLog(const std::string& strLabel) const {
    size_t n = 0;
    for (const std::string& s : m_logs) n += s.compare(0, strLabel.size() + 1, strLabel + ":") == 0;
    return n;
  }
  // A message from the module at that address, handled at once; the module's reply.
  std::unique_ptr<CMessage> Receive(const CModuleAddress& from, uint16_t nId,
                                    const std::function<void(CMessage&)>& write = nullptr, int64_t nInnerId = 0) {
    CMessage message(nId, CModuleAddress(kModuleId, kOwnProcess, kOwnComputer));
    message.SetSource(from);
    message.m_nInnerId = nInnerId;
    if (write) write(message);
    message.Rewind();
    return HandleMessage(message);
  }
  std::unique_ptr<CMessage> Hello(const CModuleAddress& from, uint32_t nWord = kDataProtocolWord) {
    return Receive(from, MSG_SUBSCRIBE, [nWord](CMessage& m) { m.WriteUInt(1).WriteUInt(nWord); });
  }

  std::vector<SSeen> m_sent;
  std::vector<std::string> m_logs;
};

// Ends a module that runs on the test's thread as a kill -9 would: what it has not written is
// lost. Its "Data/" below the data folder is kept as the disk holds it now, the module is
// destroyed (its own saves on the way out land in what is then thrown away), and the kept files
// are put back.
template <class TModule>
void KillDirect(std::unique_ptr<TModule>& pModule, const std::string& strDataFolder) {
  namespace fs = std::filesystem;
  const fs::path data = fs::path(strDataFolder) / "Data";
  const fs::path kept = fs::path(strDataFolder) / "Data.killed";
  fs::remove_all(kept);
  fs::copy(data, kept, fs::copy_options::recursive);
  pModule.reset();
  fs::remove_all(data);
  fs::rename(kept, data);
}

// The module on a data folder, started on the test's thread; without a list factory, with the
// system's own lists.
inline std::unique_ptr<CDirectDataManager> StartDirectDataManager(
    const std::string& strDataFolder, std::function<std::unique_ptr<CDMList>(EDMList, CDataManager&)> createList = nullptr) {
  SDataManagerSetup setup;
  setup.strDataFolder = strDataFolder;
  setup.strHostName = kHostName;
  setup.createList = std::move(createList);
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto p = std::make_unique<CDirectDataManager>(setup);
  p->OnStart();
  return p;
}

// A test on a data folder of its own, with the module driven on the test's thread; debug output
// stays off while it runs.
class CDirectModuleTest : public testing::Test {
 protected:
  void SetUp() override { SetDebugOutputEnabled(false); }
  void TearDown() override {
    m_pModule.reset();
    SetDebugOutputEnabled(true);
  }
  // The module with the system's own lists, the clients subscribed and what that sent forgotten.
  CDirectDataManager& StartFor(std::initializer_list<CModuleAddress> clients) {
    m_pModule = StartDirectDataManager(m_folder.DataFolder());
    for (const CModuleAddress& client : clients) m_pModule->Hello(client);
    m_pModule->m_sent.clear();
    return *m_pModule;
  }

  CTempFolder m_folder;
  std::unique_ptr<CDirectDataManager> m_pModule;
};

}  // namespace datatest
