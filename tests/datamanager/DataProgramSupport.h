#pragma once
// The built program on a data folder of its own with one console linked to its Data Manager, as
// the Data Manager's program tests drive it: started, killed (SIGKILL) or ended in order, its
// files limited in size (a full disk), and the race data of the snapshots it gives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DataConsoleSupport.h"
#include "PassingTestSupport.h"
#include "app/LinkedConsoleSupport.h"
#include "app/ServerProcessSupport.h"
#include "dataclient/DataTestSupport.h"
#include "datamanager/DataProtocol.h"
#include "kernel/KernelTestSupport.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"

namespace dataprogram {

namespace fs = std::filesystem;

constexpr uint16_t kRunning = CBaseRun::kFlagCurrent;

// The built program on a data folder with one console linked and subscribed to its Data
// Manager; ended by a kill or in order, and started again on the same folder.
class CProgram {
 public:
  CProgram() { apptest::WriteTestConfiguration(m_data); }
  ~CProgram() {
    m_pConsole.reset();
    if (m_pServer && !m_pServer->HasExited()) Stop();
  }
  const fs::path& Data() const { return m_data; }
  fs::path DataFile(const std::string& strName) const { return m_data / "Data" / strName; }
  CDataConsole& Console() { return *m_pConsole; }
  apptest::CProgramRun& Server() { return *m_pServer; }
  // The running program may write no file beyond this size (a full disk; RLIM_INFINITY: room
  // again).
  bool LimitFiles(rlim_t nBytes) {
    rlimit limit{};
    if (::prlimit(m_pServer->Pid(), RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = nBytes;
    return ::prlimit(m_pServer->Pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  }

  // The snapshot the console was given; null when the program did not come up.
  std::unique_ptr<CMessage> Start() {
    m_pConsole.reset();
    // Inherited: a write beyond a file-size limit (LimitFiles) fails instead of ending it.
    ::signal(SIGXFSZ, SIG_IGN);
    const int nPort = dataprogram::StartProgram(m_pServer, m_data);
    if (nPort <= 0) return nullptr;
    m_pConsole = std::make_unique<CDataConsole>();
    if (!m_pConsole->Link(static_cast<uint16_t>(nPort))) return nullptr;
    if (!m_pConsole->Ask(kConsoleModule, MSG_SUBSCRIBE,
                         [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); }, false))
      return nullptr;
    return m_pConsole->Ask(kConsoleModule, MSG_ALL_DATA, nullptr, true);
  }
  void Kill() {
    m_pConsole.reset();
    m_pServer->Signal(SIGKILL);
    EXPECT_EQ(m_pServer->WaitExit(), 128 + SIGKILL);
  }
  void Stop() {
    m_pConsole.reset();
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->WaitExit(), 0) << m_pServer->Err().Text();
  }
  // Stop, and its output readers joined: no thread runs beside the test's own then, so a child
  // the test forks cannot find the allocator locked by a thread it does not have.
  void StopAndLetGo() {
    Stop();
    m_pServer.reset();
  }
  // After a restore, which lets every client go: the console subscribes again.
  bool Resubscribe() {
    if (!m_pConsole->WaitFor(MSG_UNSUBSCRIBE)) return false;
    m_pConsole->Seen(MSG_UNSUBSCRIBE).clear();
    return m_pConsole->Ask(kConsoleModule, MSG_SUBSCRIBE,
                           [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); }, false) &&
           m_pConsole->Ask(kConsoleModule, MSG_ALL_DATA, nullptr, true);
  }

  // --- what the console asks for
  int32_t AddEvent(const std::string& strName) {
    std::unique_ptr<CMessage> p = m_pConsole->Ask(kConsoleModule, MSG_EVENT_ADDED, [&](CMessage& m) {
      CBaseEvent event;
      event.SetName(strName);
      event.SetParentId(-1);
      event.SetTrackId(0);
      event.Serialize(m, false);
    }, true);
    return p && !p->m_bNoAnswer ? p->GetInt() : -1;
  }
  int32_t AddRun(int32_t nEvent, const std::string& strName) {
    std::unique_ptr<CMessage> p = m_pConsole->Ask(kConsoleModule, MSG_RUN_ADDED, apptest::RunForm(0, nEvent, strName, 0), true);
    return p && !p->m_bNoAnswer ? p->GetInt() : -1;
  }
  // Starts or stops the run; true once the program answered.
  bool SetRunning(int32_t nRun, int32_t nEvent, const std::string& strName, bool bRunning) {
    return Modify(nRun, nEvent, strName, bRunning ? kRunning : CBaseRun::kFlagPassings);
  }
  // 66 with the name and option word; true once the program answered.
  bool Modify(int32_t nRun, int32_t nEvent, const std::string& strName, uint16_t nFlags) {
    std::unique_ptr<CMessage> p =
        m_pConsole->Ask(kConsoleModule, MSG_RUN_MODIFIED, apptest::RunForm(nRun, nEvent, strName, nFlags), true);
    return p && p->m_nId == MSG_RUN_MODIFIED && !p->m_bNoAnswer;
  }
  // The riders of the run, which the console follows from then on (id, last name, values).
  std::vector<std::unique_ptr<CBaseCompetitor>> Follow(int32_t nRun) {
    std::vector<std::unique_ptr<CBaseCompetitor>> riders;
    std::unique_ptr<CMessage> p =
        m_pConsole->Ask(kConsoleModule, MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteInt(nRun); }, true);
    if (!p || p->m_bNoAnswer) return riders;
    p->GetInt();
    const uint32_t nCount = p->GetUInt();
    for (uint32_t i = 0; i < nCount && !p->IsFailed(); ++i) {
      auto pRider = std::make_unique<CBaseCompetitor>();
      pRider->SetId(p->GetInt());
      pRider->Serialize(*p, true);
      riders.push_back(std::move(pRider));
    }
    return riders;
  }
  void Release(int32_t nRun) {
    m_pConsole->Send(MSG_RUN_RELEASE, [=](CMessage& m) { m.WriteInt(nRun); });
  }
  // Riders whose values are "<name>:<key of the field>" for the competitor fields of the
  // snapshot; true once announced.
  bool AddRiders(int32_t nRun, const std::vector<std::string>& names, const std::vector<std::string>& keys) {
    const size_t nBefore = m_pConsole->Seen(MSG_COMPETITOR_ADDED).size();
    m_pConsole->Send(MSG_COMPETITOR_ADDED, [&](CMessage& m) {
      m.WriteInt(nRun).WriteUInt(static_cast<uint32_t>(names.size()));
      for (const std::string& strName : names) {
        CBaseCompetitor rider;
        rider.SetLastName(strName);
        for (size_t i = 0; i < keys.size(); ++i) rider.SetAdditional(static_cast<int>(i), strName + ":" + keys[i]);
        rider.Serialize(m, false);
      }
    });
    size_t nSeen = 0;
    return m_pConsole->WaitFor(MSG_COMPETITOR_ADDED, [&](CMessage&) { return ++nSeen > nBefore; }) != nullptr;
  }
  // A console's passings for the run (113); true once announced under the run's id.
  bool AddClientPassings(int32_t nRun, uint32_t nFirst, int nCount) { return SendPassings(nRun, nFirst, nCount, nRun); }
  // A console's passings (113) with that run id at their head; true once announced under the id
  // given (0: not waited for).
  bool SendPassings(int32_t nHead, uint32_t nFirst, int nCount, int32_t nAnnouncedAs) {
    std::vector<std::unique_ptr<CDMPassing>> owned;
    std::vector<std::pair<int32_t, const CBasePassing*>> items;
    for (int i = 0; i < nCount; ++i) {
      owned.push_back(passingtest::MakePassing(nFirst + static_cast<uint32_t>(i), 0x10));
      items.emplace_back(0, owned.back().get());
    }
    const size_t nBefore = m_pConsole->Seen(MSG_PASSINGS_ADDED).size();
    m_pConsole->Send(MSG_PASSINGS_ADDED, passingtest::PassingItems(nHead, items));
    if (!nAnnouncedAs) return true;
    size_t nSeen = 0;
    return m_pConsole->WaitFor(MSG_PASSINGS_ADDED,
                               [&](CMessage& m) { return ++nSeen > nBefore && m.GetInt() == nAnnouncedAs; });
  }
  // The number of passings each run holds, in the order given.
  std::vector<int64_t> RunPassings(const std::vector<int32_t>& runs) {
    std::vector<int64_t> counts;
    for (int32_t nRun : runs) counts.push_back(RunPassings(nRun));
    return counts;
  }
  // The passings the Data Manager holds (112 with run id -1: at most the newest 10000), -1
  // without an answer.
  int64_t StoredPassings() {
    std::unique_ptr<CMessage> p = m_pConsole->Ask(
        kConsoleModule, MSG_RUN_PASSINGS, [](CMessage& m) { m.WriteInt(-1).WriteInt(0).WriteInt(-1); }, true);
    if (!p || p->m_bNoAnswer || p->m_nId != MSG_RUN_PASSINGS) return -1;
    p->GetInt();
    return p->GetUInt();
  }
  // The number of passings the run holds (112), -1 without an answer.
  int64_t RunPassings(int32_t nRun) {
    std::unique_ptr<CMessage> p =
        m_pConsole->Ask(kConsoleModule, MSG_RUN_PASSINGS, [=](CMessage& m) { m.WriteInt(nRun); }, true);
    if (!p || p->m_bNoAnswer || p->m_nId != MSG_RUN_PASSINGS) return -1;
    p->GetInt();
    const uint32_t nCount = p->GetUInt();
    m_pConsole->Send(MSG_RUN_PASSINGS_RELEASE, [=](CMessage& m) { m.WriteInt(nRun); });
    return nCount;
  }
  // 4 or 5; the answer (no-answer marked) or null.
  std::unique_ptr<CMessage> Ask(uint16_t nId, const std::string& strFolder) {
    return m_pConsole->Ask(kConsoleModule, nId, [&](CMessage& m) {
      m.WriteString(strFolder);
      if (nId == MSG_RESTORE) m.WriteUInt(0);
    }, true);
  }

 private:
  kerneltest::CTempFolder m_root;
  fs::path m_data = m_root.Path() / "data";
  std::unique_ptr<apptest::CProgramRun> m_pServer;
  std::unique_ptr<CDataConsole> m_pConsole;
};

// The race data of a snapshot as a console's data client holds it.
struct SSnapshotReader {
  explicit SSnapshotReader(CMessage* pSnapshot) {
    client.Bind();
    if (!pSnapshot) return;
    const std::vector<uint8_t> bytes(pSnapshot->GetData(), pSnapshot->GetData() + pSnapshot->GetLength());
    client.Deliver(datactest::kLocal, MSG_ALL_DATA,
                   [&](CMessage& m) { m.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size())); });
  }
  const CRun* Run(int32_t nRun) const { return client.data.FindRun(nRun); }
  // The run's ranges, first and last record.
  std::vector<std::pair<int32_t, int32_t>> Ranges(int32_t nRun) const {
    std::vector<std::pair<int32_t, int32_t>> out;
    if (const CRun* p = Run(nRun))
      for (const CBaseRange* pRange : p->GetRanges()) out.emplace_back(pRange->GetFrom(), pRange->GetTo());
    return out;
  }
  std::vector<std::string> SharedFieldKeys() {
    std::vector<std::string> keys;
    if (CObjectVector<CBaseField>* pFields = client.data.GetFieldList(3))
      for (const CBaseField* pField : *pFields) keys.push_back(pField->GetKey());
    return keys;
  }
  datactest::SClient client;
};

// Runs the program with its files limited to that size (a medium that fills up), as a child
// of this process with SIGXFSZ ignored; the limit holds only for that child.
inline std::unique_ptr<CMessage> StartLimited(CProgram& program, rlim_t nLimit) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = nLimit;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return nullptr;
  std::unique_ptr<CMessage> pSnapshot = program.Start();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  return pSnapshot;
}


}  // namespace dataprogram
