/*
 * Runs test actions inside a client module and brings the results back to the test thread. An
 * action queued in a probe is run when the module handles the wake message; its requests reach a
 * list, which updates the shared store and hands an announcement to the Data Manager. What comes
 * back goes through the module into the client, whose callbacks fill a log that is then published
 * to the probe, where the test waits for lines. Modules are only registered by a node, so they
 * must be started before any of this happens.
 */
#pragma once
// The data client inside modules started by a real kernel (CKernelObserver::CreateKernel),
// against the real Data Manager whose lists are the test's in-memory stand-ins:
// - SMemoryStore and CMemoryList: keep tracks, events, runs, merges, translations,
//   championships and settings as the records clients sent, give new objects their ids,
//   announce every change through the Data Manager's own delivery and write the snapshot. The
//   store outlives the module, so a restarted Data Manager serves the same data. Setting the
//   key kRestoreKey makes the Data Manager drop every client, as a restore does.
// - CClientProbe and CDataClientModule: a module hosting the client in the system's
//   CDataComm, whose callbacks and notifications (and the copy's bytes after every message)
//   the test reads, and which runs the test's actions on its own thread.
// - SNode: one kernel with its host, data folder and identity.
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
#include <vector>

#include "dataclient/DataTestSupport.h"
#include "datamanager/DMList.h"
#include "datamanager/DataManager.h"
#include "kernel/KernelLinks.h"
#include "kernel/KernelObserver.h"
#include "kernel/KernelStartStop.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/SocketListener.h"

namespace datakerneltest {

using datactest::CallLog;
using datactest::MirrorBytes;
using datactest::Str;
using kerneltest::CRecorder;
using kerneltest::CTempFolder;
using kerneltest::SSeen;

constexpr uint16_t kCommander = 0x50;
constexpr uint16_t kCmdRun = 0x7301;
constexpr const char* kRestoreKey = "test/restore";

// --- the Data Manager's lists ---------------------------------------------------------------

struct SMemoryStore {
  // Per slot (tracks to championships): the record after its id, by id.
  std::map<int32_t, std::vector<uint8_t>> records[kSettingList];
  // The last number given per list, raised before use, so the first object gets 1. It lives in the
  // store, so a restarted Data Manager doesn't hand out an id twice.
  int32_t nNextId[kSettingList] = {};
  // The store has no lock, so the tests preset values here only before the Data Manager starts.
  CParameters settings;
};

class CMemoryList : public CDMList {
 public:
  CMemoryList(EDMList eList, CDataManager& owner, std::shared_ptr<SMemoryStore> pStore)
      : m_eList(eList), m_owner(owner), m_pStore(std::move(pStore)) {}

  // Null means that nothing was changed to announce: an unhandled message, an unknown id or the
  // restore key. Otherwise the result is whatever AnnounceChange returns.
  std::unique_ptr<CMessage> OnMessage(CMessage& request) override {
    switch (request.m_nId) {
      case MSG_TRACK_ADDED:
      case MSG_EVENT_ADDED:
      case MSG_RUN_ADDED:
      case MSG_MERGE_ADDED:
      case MSG_CHAMPIONSHIP_ADDED: return Add(request, true);
      // A translation keeps the id its client chose; the other kinds have theirs replaced.
      case MSG_TX_TRANSLATION_ADDED: return Add(request, false);
      case MSG_TRACK_MODIFIED:
      case MSG_EVENT_MODIFIED:
      case MSG_RUN_MODIFIED:
      case MSG_MERGE_MODIFIED:
      case MSG_TX_TRANSLATION_MODIFIED:
      case MSG_CHAMPIONSHIP_MODIFIED: return Modify(request);
      case MSG_TX_TRANSLATION_REMOVED:
      case MSG_CHAMPIONSHIP_REMOVED: return Remove(request);
      case MSG_OPTION_ADDED:
      case MSG_OPTION_MODIFIED:
      case MSG_OPTION_REMOVED: return Setting(request);
      default: return nullptr;
    }
  }

  void WriteSnapshot(CZBBuffer& buffer) const override {
    if (m_eList == kSettingList) {
      m_pStore->settings.WriteValues(buffer);
      return;
    }
    const auto& records = m_pStore->records[m_eList];
    buffer.WriteUInt(static_cast<uint32_t>(records.size()));
    for (const auto& [nId, bytes] : records) {
      buffer.WriteInt(nId);
      buffer.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
      // The snapshot form of a track has two more values after the stored bytes, and that of a run
      // one. The stored records lack them, so zeros are written to keep the reader aligned on the
      // next record.
      if (m_eList == kTrackList) buffer.WriteUInt(0).WriteUInt(0);
      if (m_eList == kRunList) buffer.WriteUInt(0);
    }
  }

 private:
  // Copies from the read position to the end, so the id must have been read first or it would end
  // up inside the stored record.
  static std::vector<uint8_t> Rest(CMessage& request) {
    const uint8_t* p = request.GetData() + request.GetPosition();
    return std::vector<uint8_t>(p, p + request.GetRemaining());
  }
  // Builds the id followed by the record bytes; a removal passes no bytes and so announces the id
  // alone.
  std::unique_ptr<CMessage> Announce(CMessage& request, int32_t nId, const std::vector<uint8_t>& rest) {
    std::unique_ptr<CMessage> p = CDataManager::NewAnnouncement(request);
    p->WriteInt(nId);
    if (!rest.empty()) p->WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
    return m_owner.AnnounceChange(request, std::move(p));
  }
  std::unique_ptr<CMessage> Add(CMessage& request, bool bNewId) {
    // Read even when it is about to be replaced, because Rest starts where this read ends.
    int32_t nId = request.GetInt();
    if (bNewId) {
      // Indexed by list, these high bits keep the ids of the first four lists apart. The third
      // object of list 1 gets 0x80000000 | 3 = 0x80000003, which is negative as an int32_t.
      static const uint32_t kKindBits[] = {0, 0x80000000u, 0x40000000u, 0x20000000u, 0, 0};
      nId = static_cast<int32_t>(kKindBits[m_eList] | static_cast<uint32_t>(++m_pStore->nNextId[m_eList]));
    }
    const std::vector<uint8_t> rest = Rest(request);
    // Adding an id that already exists overwrites its record; this can happen only where the
    // client chooses the id.
    m_pStore->records[m_eList][nId] = rest;
    return Announce(request, nId, rest);
  }
  // Replaces the whole record rather than merging fields, so the request must carry all of it. An
  // unknown id changes nothing and is not announced.
  std::unique_ptr<CMessage> Modify(CMessage& request) {
    const int32_t nId = request.GetInt();
    auto it = m_pStore->records[m_eList].find(nId);
    if (it == m_pStore->records[m_eList].end()) return nullptr;
    it->second = Rest(request);
    return Announce(request, nId, it->second);
  }
  std::unique_ptr<CMessage> Remove(CMessage& request) {
    const int32_t nId = request.GetInt();
    if (!m_pStore->records[m_eList].erase(nId)) return nullptr;
    return Announce(request, nId, {});
  }
  std::unique_ptr<CMessage> Setting(CMessage& request) {
    const std::string strKey = request.GetString();
    // A removal carries only the key, so no value is read for it.
    const std::string strValue = request.m_nId == MSG_OPTION_REMOVED ? std::string() : request.GetString();
    // Tested before the store is touched, so this key is neither saved nor announced, whichever
    // option message brings it.
    if (strKey == kRestoreKey) {
      m_owner.ResetClients();
      return nullptr;
    }
    // Removing a key that isn't there is still announced, unlike the removal of an unknown record.
    if (request.m_nId == MSG_OPTION_REMOVED)
      m_pStore->settings.Remove(strKey);
    else
      m_pStore->settings.Set(strKey, strValue);
    std::unique_ptr<CMessage> p = CDataManager::NewAnnouncement(request);
    p->WriteString(strKey);
    if (request.m_nId != MSG_OPTION_REMOVED) p->WriteString(strValue);
    return m_owner.AnnounceChange(request, std::move(p));
  }

  EDMList m_eList;
  CDataManager& m_owner;
  std::shared_ptr<SMemoryStore> m_pStore;
};

// The returned function holds the store by shared pointer, so every Data Manager created with it
// works on the same data. Lists beyond the settings get null.
inline std::function<std::unique_ptr<CDMList>(EDMList, CDataManager&)> MemoryLists(std::shared_ptr<SMemoryStore> pStore) {
  return [pStore](EDMList eList, CDataManager& owner) -> std::unique_ptr<CDMList> {
    if (eList > kSettingList) return nullptr;
    return std::make_unique<CMemoryList>(eList, owner, pStore);
  };
}

// --- the client module ------------------------------------------------------------------------

class CDataClientModule;

// Meeting point of the test thread and the module's thread: one mutex guards all fields, and
// readers get copies.
class CClientProbe {
 public:
  using Action = std::function<void(CDataClientModule&)>;

  // Takes over the caller's lines and leaves its log empty, so that no line is published twice.
  void AddLines(CallLog& lines) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.insert(m_lines.end(), lines.begin(), lines.end());
    lines.clear();
    m_cv.notify_all();
  }
  // Wakes nobody, since the waits look only at lines.
  void SetMirror(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mirror = std::move(bytes);
  }
  std::vector<uint8_t> Mirror() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mirror;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  size_t Count(const std::string& strLine) {
    size_t n = 0;
    for (const std::string& s : Lines()) n += s == strLine;
    return n;
  }
  size_t CountStartingWith(const std::string& strStart) {
    size_t n = 0;
    for (const std::string& s : Lines()) n += s.rfind(strStart, 0) == 0;
    return n;
  }
  // Counts from the probe's beginning, not from the call: after one load, waiting for the next
  // needs nCount 2. Returns false on timeout. It reads m_lines directly because Lines() would lock
  // the same mutex again.
  bool WaitFor(const std::string& strLine, size_t nCount = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kerneltest::kWait, [&] {
      size_t n = 0;
      for (const std::string& s : m_lines) n += s == strLine;
      return n >= nCount;
    });
  }
  // The predicate reads the lines under the lock.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    // For the same reason the predicate must not call the probe's own methods.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kerneltest::kWait, [&] { return pred(m_lines); });
  }
  std::deque<Action> TakeActions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Action> actions;
    // Swapped out so that the actions run without the lock and may use the probe themselves.
    actions.swap(m_actions);
    return actions;
  }
  void Queue(Action action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_actions.push_back(std::move(action));
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
  std::vector<uint8_t> m_mirror;
  std::deque<Action> m_actions;
};

class CDataClientModule : public CBaseModule, public CDataCallback {
 public:
  CDataClientModule(std::shared_ptr<CClientProbe> pProbe, bool bConnectAtStart)
      : m_pProbe(std::move(pProbe)), m_bConnectAtStart(bConnectAtStart) {}
  // Left to member destruction, m_pComm would go after m_observer, which is declared later.
  ~CDataClientModule() override {
    // The client goes first: its runs still send through the module.
    m_pComm.reset();
  }

  void OnStart() override {
    m_pComm = std::make_unique<datactest::CBaseComm>(this, this);
    // Attached before connecting, so that the first notifications are logged too.
    m_observer.AttachTo(Data());
    if (m_bConnectAtStart) Connect();
  }
  void Connect() { Data().Connect(CData::kDataManagerId, CData::kProtocolWord, CData::kClientKind); }
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override {
    if (m_pComm) Data().OnModuleAnnounced(nModuleId, nProcessId, nComputerId, nActive);
    Flush();
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_nId == kCmdRun && message.m_From.nModuleId == kCommander) {
      // One wake message runs everything queued so far, in order; a later one may then find the
      // queue empty, which is harmless.
      for (CClientProbe::Action& action : m_pProbe->TakeActions()) action(*this);
    } else if (message.m_From.nModuleId == CData::kDataManagerId && m_pComm) {
      m_pComm->OnMessage(message);
    }
    Flush();
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

  void OnConnected() override { m_log.push_back("cb:connected:" + Data().GetServerText()); }
  // The track count shows whether the copy was still filled at this moment: with one track the
  // line ends in 1, after a clear it would end in 0.
  void OnDisconnected() override { m_log.push_back("cb:disconnected:" + Str(Data().GetTracks().GetCount())); }
  void OnAllDataLoaded() override { m_log.push_back("cb:alldataloaded"); }
  void OnRefused() override { m_log.push_back("cb:refused"); }
  void OnFieldAdded(uint32_t nKind, CBaseField*) override { m_log.push_back("cb:fieldadded:" + Str(nKind)); }
  void OnFieldModified(uint32_t nKind, CBaseField*) override { m_log.push_back("cb:fieldmodified:" + Str(nKind)); }
  void OnFieldRemoved(uint32_t nKind, uint32_t) override { m_log.push_back("cb:fieldremoved:" + Str(nKind)); }

  // Valid only once OnStart has created m_pComm.
  CData& Data() { return m_pComm->GetData(); }
  CClientProbe& Probe() { return *m_pProbe; }
  // Reaches the probe at the next Flush, which for an action follows in the same HandleMessage.
  void Note(const std::string& s) { m_log.push_back(s); }

 private:
  void Flush() {
    // The copy is published before the lines, so a test woken by a line reads a mirror at least as
    // new as that line.
    if (m_pComm) m_pProbe->SetMirror(MirrorBytes(Data()));
    m_pProbe->AddLines(m_log);
  }

  std::shared_ptr<CClientProbe> m_pProbe;
  bool m_bConnectAtStart;
  CallLog m_log;
  std::unique_ptr<datactest::CBaseComm> m_pComm;
  // Holds a reference to m_log, which must therefore stay declared before it.
  datactest::CRecordingObserver m_observer{m_log};
};

// --- a kernel -----------------------------------------------------------------------------------

class CHost : public CKernelObserver, public CRecorder {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (pMessage) Add(SSeen::Of(*pMessage));
  }
  void OnMessagePosted() override {}
  void OnKernelReady(int64_t) override {}
};

struct SNode {
  SNode(int64_t nComputer, uint32_t nProcess) {
    own.nComputerId = nComputer;
    own.nProcessId = nProcess;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.nRole = kRoleDataServer;
    own.strDataFolder = folder.DataFolder();
    own.strHostName = "host" + std::to_string(nProcess);
    pKernel = host.CreateKernel(own);
    // Waits for the kernel to report ready, so a constructed node can take modules at once.
    EXPECT_TRUE(host.WaitForId(MSG_HOST_KERNEL_READY));
  }
  // Deletes the kernel while the host, identity and folder still exist.
  ~SNode() { host.DeleteKernel(); }

  void AddDataManager(std::shared_ptr<SMemoryStore> pStore) {
    SDataManagerSetup setup;
    setup.strDataFolder = folder.DataFolder();
    setup.strHostName = own.strHostName;
    setup.createList = MemoryLists(std::move(pStore));
    setup.isFatFileSystem = [](const std::string&) { return false; };
    // The setup is captured by value, so each start of the module builds a new Data Manager on the
    // same store.
    ASSERT_NE(pKernel->RegisterModule(CModuleDescriptor(CDataManager::kModuleId, CDataManager::kModuleName, 0,
                                                        [setup] { return new CDataManager(setup); })),
              nullptr);
  }
  std::shared_ptr<CClientProbe> AddClient(uint16_t nModuleId, bool bConnectAtStart = true) {
    auto pProbe = std::make_shared<CClientProbe>();
    // The probe is captured too and so outlives any one module instance. EXPECT is used because
    // ASSERT can't return from a function with a result.
    EXPECT_NE(pKernel->RegisterModule(CModuleDescriptor(nModuleId, "Data client " + Str(nModuleId), 0, [pProbe, bConnectAtStart] {
                return new CDataClientModule(pProbe, bConnectAtStart);
              })),
              nullptr);
    m_clients[pProbe.get()] = nModuleId;
    return pProbe;
  }
  // Runs the action on the client module's thread, soon.
  void Do(const std::shared_ptr<CClientProbe>& pProbe, CClientProbe::Action action) {
    // Queued before the wake message is posted; the other way round, the module could find nothing
    // and leave the action waiting for a later wake.
    pProbe->Queue(std::move(action));
    // The probe must come from this node's AddClient; an unknown one would be entered with module
    // id 0.
    auto pWake = std::make_unique<CMessage>(kCmdRun, CModuleAddress(m_clients[pProbe.get()], 0, 0));
    pWake->SetSource(CModuleAddress(kCommander, own.nProcessId, own.nComputerId));
    pKernel->Post(std::move(pWake));
  }
  // Returns 0 while there is no listener.
  uint16_t Port() const {
    CSocketListener* p = host.GetKernelStartStop()->GetLinks().GetListener();
    return p ? p->GetPort() : 0;
  }

  // Declared first and so destroyed last, after the host that used it.
  CTempFolder folder;
  CKernelIdentity own;
  CHost host;
  CKernelThread* pKernel = nullptr;
  std::map<CClientProbe*, uint16_t> m_clients;
};

}  // namespace datakerneltest
