#pragma once
// The practice table's tests share:
// - CHostedManager: the Result Manager in a module container that the test's thread pumps, so
//   the module runs on the test's thread with its real settings file
//   ("Config/Module0005.xml") and its log items kept; it can be stopped and started again on
//   the same data folder, and fed as its Data Manager would feed it.
// - CRecordingPracticeObserver: every notification with the rows of its change list.
// - a program clock the test sets, and passings built from (transponder, timeline, time).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataclient/DataTestSupport.h"
#include "foundation/TextEnvironment.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/LogItem.h"
#include "kernel/ModuleContainer.h"
#include "model/BasePassing.h"
#include "results/PracticeTable.h"
#include "results/ResultManager.h"

namespace practicetest {

using kerneltest::CTempFolder;
using modeltest::kOwnComputer;
using modeltest::kOwnProcess;

inline const CModuleAddress kDataManager(4, kOwnProcess, kOwnComputer);
inline const CModuleAddress kSelf(CResultManager::kModuleId, kOwnProcess, kOwnComputer);
constexpr int32_t kTimelineOne = 0x0101;
constexpr int32_t kTimelineFour = 0x0401;
constexpr int32_t kRunId = 0x40000001;

// --- the program clock ---------------------------------------------------------------------

inline std::atomic<int64_t> g_nNow{0};
inline int64_t TestNow() { return g_nNow.load(); }

// Installs a clock that stands at the time given until the test moves it; removed at the end.
class CTestClock {
 public:
  explicit CTestClock(int64_t nStart) {
    g_nNow = nStart;
    STextEnvironment env;
    env.pfnServerTime = &TestNow;
    SetTextEnvironment(&env);
  }
  ~CTestClock() {
    STextEnvironment env;
    SetTextEnvironment(&env);
  }
  void Set(int64_t nNow) { g_nNow = nNow; }
  void Advance(int64_t nDelta) { g_nNow += nDelta; }
  int64_t Now() const { return g_nNow.load(); }
};

// --- the hosted module ---------------------------------------------------------------------

struct SLogLine {
  std::string strLabel;
  std::string strText;
  uint8_t nPriority = 0;
};

// The kernel's side of the container: log items are kept, everything else is dropped.
class CLogQueue : public CNGSMessageQueue {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (!pMessage || pMessage->m_nId != MSG_LOG_ITEM) return;
    CLogItem item;
    pMessage->Rewind();
    pMessage->GetUInt();
    item.Serialize(*pMessage, true);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({item.GetLabel(), item.GetMessage(), item.GetPriority()});
  }
  std::vector<SLogLine> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<SLogLine> m_lines;
};

class CHostedManager {
 public:
  explicit CHostedManager(const CTempFolder& folder) : m_folder(folder) { Start(); }
  ~CHostedManager() { Stop(); }

  void Start() {
    m_pContainer = std::make_unique<CModuleContainer>(0, kOwnProcess, kOwnComputer, &m_kernel, &m_host);
    m_pContainer->SetDataFolder(m_folder.DataFolder());
    const std::string strFolder = m_folder.DataFolder();
    m_pModule = nullptr;
    m_pContainer->SetDescriptor(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 1, [this, strFolder] {
      SResultManagerSetup setup;
      setup.strDataFolder = strFolder;
      setup.strHostName = "rm-host";
      m_pModule = new CResultManager(setup);
      return static_cast<CBaseModule*>(m_pModule);
    }));
    FromKernel(MSG_START_MODULE);
    FromKernel(MSG_MODULE_INIT, [&](CMessage& m) { m_pContainer->Serialize(m, false); });
  }
  // The module stops as the kernel stops it; the container then writes the settings file.
  void Stop() {
    if (!m_pContainer) return;
    FromKernel(MSG_STOP_MODULE);
    m_pContainer.reset();
    m_pModule = nullptr;
  }
  void Restart() {
    Stop();
    Start();
  }

  CResultManager& Module() { return *m_pModule; }
  CPracticeTable& Table() { return *m_pModule->GetPracticeTable(); }
  bool IsRunning() const { return m_pModule != nullptr; }

  // The Data Manager binds and sends its snapshot, with a started run when asked.
  void LoadData(bool bRunStarted) {
    Module().OnModuleAnnounced(kDataManager.nModuleId, kDataManager.nProcessId, kDataManager.nComputerId, 1);
    FromDataManager(MSG_SUBSCRIBE, [](CMessage& m) { m.WriteString("dm-host"); });
    datactest::SSnapshot snapshot;
    snapshot.runs.push_back(datactest::RunRecord(kRunId, "Race", bRunStarted ? 0x0002 : 0));
    FromDataManager(MSG_ALL_DATA, datactest::Snapshot(snapshot));
  }
  void SetRunStarted(bool bStarted) {
    FromDataManager(MSG_RUN_MODIFIED,
                    [&](CMessage& m) { datactest::RunRecord(kRunId, "Race", bStarted ? 0x0002 : 0)->Serialize(m, false); });
  }
  void FromDataManager(uint16_t nId, const std::function<void(CMessage&)>& write) {
    CMessage message(nId, kSelf);
    message.SetSource(kDataManager);
    write(message);
    message.Rewind();
    Module().HandleMessage(message);
  }

  std::vector<SLogLine> Logs(const std::string& strLabel = CPracticeTable::kLogLabel) {
    std::vector<SLogLine> out;
    for (SLogLine& line : m_kernel.Lines())
      if (line.strLabel == strLabel) out.push_back(line);
    return out;
  }
  void ClearLogs() { m_kernel.Clear(); }

 private:
  void FromKernel(uint16_t nId, const std::function<void(CMessage&)>& write = nullptr) {
    auto pMessage = std::make_unique<CMessage>(nId, kSelf);
    pMessage->SetSource(CModuleAddress());
    if (write) write(*pMessage);
    m_pContainer->Post(std::move(pMessage));
    m_pContainer->DrainQueue(false);
  }

  const CTempFolder& m_folder;
  CLogQueue m_kernel;
  CNGSMessageQueue m_host;
  std::unique_ptr<CModuleContainer> m_pContainer;
  CResultManager* m_pModule = nullptr;
};

// --- observing -----------------------------------------------------------------------------

struct SNotice {
  int32_t nKind = 0;
  std::vector<uint32_t> rows;  // the transponders of the kind's change list
};

class CRecordingPracticeObserver : public CPracticeObserver {
 public:
  void OnNotify(int32_t nKind, CPracticeSubject* pSubject, int64_t) override {
    auto* pTable = static_cast<CPracticeTable*>(pSubject);
    const CObjectVector<CPracticeRow>& list = nKind == CPracticeTable::kRowsAdded      ? pTable->GetAddedRows()
                                              : nKind == CPracticeTable::kRowsModified ? pTable->GetModifiedRows()
                                                                                       : pTable->GetRemovedRows();
    SNotice notice{nKind, {}};
    for (CPracticeRow* pRow : list) notice.rows.push_back(pRow->m_nTransponder);
    m_notices.push_back(notice);
  }
  std::vector<int32_t> Kinds() const {
    std::vector<int32_t> kinds;
    for (const SNotice& n : m_notices) kinds.push_back(n.nKind);
    return kinds;
  }
  std::vector<SNotice> m_notices;
};

// --- passings and files --------------------------------------------------------------------

inline std::unique_ptr<CBasePassing> Passing(uint32_t nTransponder, int32_t nTimeline, int64_t nTime) {
  auto p = std::make_unique<CBasePassing>();
  p->SetTransponder(static_cast<int32_t>(nTransponder));
  p->SetTimelineId(nTimeline);
  p->SetTimeOfDay(nTime);
  return p;
}

// One passing through the decoder client's slot, as the decoder module delivers it.
inline void Pass(CPracticeTable& table, uint32_t nTransponder, int64_t nTime, int32_t nTimeline = kTimelineOne) {
  std::unique_ptr<CBasePassing> p = Passing(nTransponder, nTimeline, nTime);
  CObjectVector<CBasePassing> list;
  list.Add(p.get());
  table.OnPassings(&list);
}

inline void Tick(CPracticeTable& table, int nTicks) {
  for (int i = 0; i < nTicks; ++i) table.OnTick();
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::filesystem::path& path, const std::string& strBytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << strBytes;
}

// A file image: the version, the count, then each record as (number, seven texts).
struct SRecord {
  uint32_t nNumber;
  std::string strNickname;
};
inline std::string FileImage(const std::vector<SRecord>& records, uint32_t nVersion = CPracticeTable::kFileVersion,
                             int64_t nCount = -1) {
  CZBBuffer b;
  b.WriteUInt(nVersion).WriteUInt(nCount < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(nCount));
  for (const SRecord& r : records) {
    CPracticeTransponderInfo info(r.nNumber);
    info.m_strNumberText = std::to_string(r.nNumber);
    info.m_strNickname = r.strNickname;
    info.Serialize(b, false);
  }
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

// A settings file of the Result Manager with the practice keys given (seconds).
inline void WriteSettings(const CTempFolder& folder, const std::vector<std::pair<std::string, uint32_t>>& values) {
  std::string strXml = "<?xml version=\"1.0\"?>\r\n<settings>\r\n<practice>\r\n";
  for (const auto& [key, value] : values) strXml += "<" + key + ">" + std::to_string(value) + "</" + key + ">\r\n";
  strXml += "</practice>\r\n</settings>\r\n";
  WriteFile(folder.Path() / "Config" / "Module0005.xml", strXml);
}

}  // namespace practicetest
