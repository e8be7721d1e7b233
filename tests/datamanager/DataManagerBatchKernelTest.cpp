// A storm of change requests at the Data Manager started by a real kernel: the requests queued
// together are saved once and answered in their order, and a request that changes nothing a
// file holds does not write it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMRunList.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "platform/DiskFlush.h"

namespace {

using namespace datatest;

// The disk flushes of the data files, counted; the first one after Hold waits at the gate.
std::atomic<int> g_nFlushes{0};
std::atomic<bool> g_bHold{false};
std::atomic<bool> g_bHeld{false};
kerneltest::CGate* g_pGate = nullptr;

void CountFlush() {
  ++g_nFlushes;
  if (!g_bHold.exchange(false)) return;
  g_bHeld = true;
  g_pGate->Pass();
}

class DataManagerBatchTest : public DataManagerKernelTest {
 protected:
  void SetUp() override {
    g_pGate = &m_gate;
    platform::SetDiskFlushHook(&CountFlush);
  }
  void TearDown() override {
    m_gate.Open();
    DataManagerKernelTest::TearDown();
    platform::SetDiskFlushHook(nullptr);
    g_pGate = nullptr;
  }
  // The id the Data Manager gave what the request added (its answer's first word).
  uint32_t AskForId(uint16_t nId, const std::function<void(CMessage&)>& write) {
    const int64_t nInner = ++m_nInner;
    Client(0).Ask(nId, write, nInner);
    SSeen answer;
    return Client(0).WaitAnswer(nInner, answer) && !answer.bNoAnswer ? Words(answer.payload).front() : 0;
  }
  // Waits for the answer of a read: everything asked before it has been handled.
  bool Barrier() {
    const int64_t nInner = ++m_nInner;
    Client(0).Ask(MSG_ALL_DATA, nullptr, nInner);
    SSeen answer;
    return Client(0).WaitAnswer(nInner, answer) && !answer.bNoAnswer;
  }
  static std::function<void(CMessage&)> RunForm(uint32_t nRun, uint32_t nEvent, const std::string& strName) {
    return [=](CMessage& m) {
      CBaseRun run;
      run.SetName(strName);
      run.SetEventId(static_cast<int32_t>(nEvent));
      m.WriteUInt(nRun);
      WriteForm(m, run);
    };
  }
  static std::string NameOf(const SSeen& announcement) {
    CZBBuffer b;
    b.WriteBytes(announcement.payload.data(), static_cast<uint32_t>(announcement.payload.size()));
    b.Rewind();
    CBaseRun run;
    run.SetId(b.GetInt());
    run.Serialize(b, true);
    return run.GetName();
  }
  // The kernel with two subscribed clients (the console and another), an event and a run of it.
  void StartWithHeat(uint32_t& nEvent, uint32_t& nRun) {
    SSetup setup;
    setup.clients = {SClientOptions{}, SClientOptions{}};
    StartKernel(setup);
    ASSERT_TRUE(Client(0).WaitSubscribed());
    ASSERT_TRUE(Client(1).WaitSubscribed());
    nEvent = AskForId(MSG_EVENT_ADDED, [](CMessage& m) {
      CBaseEvent event;
      event.SetName("Spring Cup");
      event.SetParentId(-1);
      m.WriteUInt(0);
      WriteForm(m, event);
    });
    nRun = AskForId(MSG_RUN_ADDED, RunForm(0, nEvent, "Heat"));
    ASSERT_NE(nRun, 0u);
  }
  // The Data Manager is held inside a save (its next disk flush waits at the gate) while the
  // console's requests queue behind it; they are all queued on return.
  void QueueBehindASave(const std::function<void(CDataTestClient&)>& requests) {
    g_bHold = true;
    Client(0).Send(MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("key").WriteString("value"); });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!g_bHeld && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(g_bHeld);
    const CModuleAddress other = Client(1).Address();
    Client(0).Do([requests, other](CDataTestClient& c) {
      requests(c);
      // Routed after them: once the other client has it, they are all queued.
      c.KernelSendMessage(new CMessage(0x7777, other));
    });
    ASSERT_TRUE(Client(1).WaitReceived(0x7777));
  }
  // When "Runs.data" was last written, to the nanosecond (an inode number is reused at once).
  std::pair<int64_t, int64_t> RunFileWritten() {
    struct stat st {};
    if (::stat((m_folder.DataFolder() + "Data/Runs.data").c_str(), &st) != 0) return {0, 0};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

  kerneltest::CGate m_gate;
  int64_t m_nInner = 0;
};

TEST_F(DataManagerBatchTest, RequestsQueuedTogetherAreSavedOnceAndAnsweredInTheirOrder) {
  uint32_t nEvent = 0, nRun = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithHeat(nEvent, nRun));
  CDataClientHandle& console = Client(0);
  CDataClientHandle& other = Client(1);

  // The Data Manager is held inside a save while a hundred renames queue behind it, then a
  // read.
  constexpr int kRenames = 100;
  ASSERT_NO_FATAL_FAILURE(QueueBehindASave([&, nRun, nEvent](CDataTestClient& c) {
    for (int i = 1; i <= kRenames; ++i) c.Send(MSG_RUN_MODIFIED, RunForm(nRun, nEvent, "Heat " + std::to_string(i)), i);
    c.Send(MSG_ALL_DATA, nullptr, 0);
  }));
  g_nFlushes = 0;
  m_gate.Open();
  ASSERT_TRUE(console.WaitReceived(MSG_ALL_DATA, 2));

  // One save for the hundred: the settings file's folder, then the run file and its folder.
  EXPECT_LE(g_nFlushes.load(), 4);
  // Every answer and copy in the order of the requests, and before what the read answered.
  for (CDataClientHandle* pClient : {&console, &other}) {
    ASSERT_TRUE(pClient->WaitReceived(MSG_RUN_MODIFIED, kRenames));
    const std::vector<SSeen> renamed = pClient->Received(MSG_RUN_MODIFIED);
    ASSERT_EQ(renamed.size(), static_cast<size_t>(kRenames));
    for (int i = 0; i < kRenames; ++i) {
      EXPECT_EQ(NameOf(renamed[i]), "Heat " + std::to_string(i + 1));
      EXPECT_EQ(renamed[i].nInnerId, i + 1);
    }
  }
  const std::vector<SSeen> items = console.Seen().Items();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().nId, MSG_ALL_DATA);

  // Competitors for the run change nothing "Runs.data" holds: it is not written again.
  const auto written = RunFileWritten();
  for (int i = 0; i < 20; ++i)
    console.Send(MSG_COMPETITOR_ADDED, [nRun](CMessage& m) { m.WriteUInt(nRun).WriteUInt(0); });
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(RunFileWritten(), written);
}

// A restore queued behind change requests that nobody waits for, in the same batch: the changes
// announced before it are saved before it replaces the files, so the folder that keeps what it
// replaced holds every one of them.
TEST_F(DataManagerBatchTest, ARestoreInTheBatchOfAnnouncedChangesKeepsThemAll) {
  uint32_t nEvent = 0, nRun = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithHeat(nEvent, nRun));
  CDataClientHandle& console = Client(0);
  ASSERT_NE(AskForId(MSG_RUN_SUBSCRIBE, [nRun](CMessage& m) { m.WriteUInt(nRun); }), 0u);
  SSeen backup;
  console.Ask(MSG_BACKUP, [](CMessage& m) { m.WriteString("Race"); }, ++m_nInner);
  ASSERT_TRUE(console.WaitAnswer(m_nInner, backup));
  ASSERT_FALSE(backup.bNoAnswer);

  // Held inside a save while the riders and the restore queue behind it, as one batch.
  constexpr int kRiders = 40;
  ASSERT_NO_FATAL_FAILURE(QueueBehindASave([nRun](CDataTestClient& c) {
    for (int i = 0; i < kRiders; ++i)
      c.Send(MSG_COMPETITOR_ADDED, [nRun, i](CMessage& m) {
        CBaseCompetitor rider;
        rider.SetLastName("Rider " + std::to_string(i));
        m.WriteUInt(nRun).WriteUInt(1);
        rider.Serialize(m, false);
      }, 0);
    c.Send(MSG_RESTORE, [](CMessage& m) { m.WriteString("Race").WriteUInt(0); }, 0);
  }));
  m_gate.Open();
  ASSERT_TRUE(console.WaitReceived(MSG_UNSUBSCRIBE));
  EXPECT_EQ(console.Received(MSG_COMPETITOR_ADDED).size(), static_cast<size_t>(kRiders));

  // What the restore replaced, read as a data folder of its own.
  std::string strKept;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder.DataFolder() + "Data/Backup"))
    if (entry.is_directory()) strKept = entry.path().string();
  ASSERT_FALSE(strKept.empty());
  CTempFolder kept;
  std::filesystem::create_directories(kept.DataFolder() + "Data");
  for (const auto& entry : std::filesystem::directory_iterator(strKept))
    std::filesystem::copy(entry.path(), kept.DataFolder() + "Data/" + entry.path().filename().string());
  std::unique_ptr<CDirectDataManager> pKept = StartDirectDataManager(kept.DataFolder());
  pKept->Hello(ClientAddress(0x21));
  pKept->Receive(ClientAddress(0x21), MSG_RUN_SUBSCRIBE, [nRun](CMessage& m) { m.WriteUInt(nRun); });
  CDMRun* pRun = pKept->GetRunList()->FindRun(nRun);
  ASSERT_NE(pRun, nullptr);
  EXPECT_EQ(pRun->GetCompetitors()->GetCount(), kRiders) << "announced riders missing from the kept files";
}

}  // namespace
