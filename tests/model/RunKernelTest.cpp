// A live run inside a module started by the kernel, talking to a stand-in data manager
// through the kernel's routing: what the data manager receives, and what the module's
// observers hear of its answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ModelKernelTestSupport.h"
#include "RunTestSupport.h"

namespace {

using namespace kerneltest;
using namespace modeltest;
using namespace runtest;

constexpr uint16_t kDataManager = 4;
constexpr int32_t kRunId = 0x40000003;

// Commands the test sends to the client module.
constexpr uint16_t kCmdFollow = 0x7001;
constexpr uint16_t kCmdRequestPassings = 0x7002;
constexpr uint16_t kCmdCommit = 0x7003;
constexpr uint16_t kCmdLeave = 0x7004;
constexpr uint16_t kCmdDropRun = 0x7005;

// A module with a data client bound to the data manager and one live run. Messages from the
// data manager go to the run after their run id, as the data client routes them; commands
// from the test drive the run on the module's own thread.
class CRunHostModule : public CBaseModule {
 public:
  explicit CRunHostModule(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)), m_client(m_log) {
    m_client.m_server = CModuleAddress(kDataManager, kOwnProcess, kOwnComputer);
  }
  ~CRunHostModule() override {
    // The run goes while its data client and this module are still whole.
    m_pRun.reset();
  }

  void OnStart() override {
    m_pRun = std::make_unique<CProbeRun>(this, &m_client, m_log);
    m_pRun->SetId(kRunId);
    CBaseRun record;
    record.SetId(kRunId);
    CMessage added(MSG_RUN_ADDED, 0, 0, 0);
    record.Serialize(added, false);
    m_pRun->OnRunAdded(AfterRunId(added));
    Report();
  }

  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    if (message.m_From.nModuleId == kDataManager) {
      if (m_pRun && message.GetInt() == kRunId) m_pRun->OnMessage(message);
    } else {
      Command(message.m_nId);
    }
    Report();
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  void Command(uint16_t nId) {
    if (!m_pRun) return;
    switch (nId) {
      case kCmdFollow:
        m_watcher.CAnnouncementsObserver::Attach(m_pRun.get());
        m_watcher.CCompetitorsObserver::Attach(m_pRun.get());
        break;
      case kCmdRequestPassings: m_pRun->RequestPassings(); break;
      case kCmdCommit:
        m_pRun->NewPassing()->SetTime(7000000);
        m_pRun->GetRangeChanges().AddNew()->SetBounds(40, -1);
        if (CModifyAnnouncement* p = m_pRun->NewAnnouncement()) p->SetText("Bell lap");
        m_pRun->CommitChanges(777);
        break;
      case kCmdLeave:
        m_watcher.CAnnouncementsObserver::Unsubscribe(m_pRun.get());
        m_watcher.CCompetitorsObserver::Unsubscribe(m_pRun.get());
        break;
      case kCmdDropRun:
        m_watcher.CAnnouncementsObserver::Attach(m_pRun.get());
        m_pRun.reset();
        break;
      default: break;
    }
  }
  void Report() { ReportLines(*m_pSeen, m_log); }

  std::shared_ptr<CRecorder> m_pSeen;
  CallLog m_log;
  CFakeDataClient m_client;
  CProbeObserver m_watcher{"w", m_log};
  std::unique_ptr<CProbeRun> m_pRun;
};

// The data manager's stand-in answers a subscription with the three containers and a passing
// request with one passing, as replies keeping the request's inner id.
std::unique_ptr<CMessage> DataManagerAnswer(CProbeModule&, CMessage& request) {
  std::unique_ptr<CMessage> pReply;
  request.Rewind();
  if (request.m_nId == MSG_RUN_SUBSCRIBE) {
    pReply = std::make_unique<CMessage>(MSG_RUN_SUBSCRIBE, request);
    pReply->WriteInt(request.GetInt());
    pReply->WriteUInt(1);  // one competitor
    pReply->WriteInt(12);
    pReply->WriteUInt(0);  // no announcements
    pReply->WriteUInt(0);  // no categories
  } else if (request.m_nId == MSG_RUN_PASSINGS) {
    pReply = std::make_unique<CMessage>(MSG_RUN_PASSINGS, request);
    pReply->WriteInt(request.GetInt());
    pReply->WriteUInt(1);
    CBasePassing passing(900);
    passing.Serialize(*pReply, false);
  }
  return pReply;
}

class RunKernelTest : public ModelKernelTest {
 protected:
  void SetUp() override {
    StartKernel(
        kDataManager, "Data Manager", [this] { return new CProbeModule(m_pServer, DataManagerAnswer); },
        [this] { return new CRunHostModule(m_pClient); });
  }
  static int32_t FirstInt(const SSeen& s) {
    int32_t n = 0;
    if (s.payload.size() >= 4) std::memcpy(&n, s.payload.data(), 4);
    return n;
  }
};

TEST_F(RunKernelTest, FollowingLoadsTheContainersOnceAndReleasesThem) {
  Command(kCmdFollow);
  // The second observer finds the containers and hears kind 0 at once; the answer fills them.
  ASSERT_TRUE(WaitForLine("w:competitors:1:0"));
  ASSERT_TRUE(WaitForLine("w:announcements:0:0"));
  std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "w:competitors:0:" + std::to_string(kNoTag)), lines.end());

  Command(kCmdLeave);
  ASSERT_TRUE(WaitForLine("competitors:destroyed"));
  ASSERT_TRUE(m_pServer->WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.nId == MSG_RUN_RELEASE) return true;
    return false;
  }));
  std::vector<SSeen> received = Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].nId, MSG_RUN_SUBSCRIBE);
  EXPECT_EQ(received[1].nId, MSG_RUN_RELEASE);
  for (const SSeen& s : received) {
    EXPECT_EQ(s.payload.size(), 4u);
    EXPECT_EQ(FirstInt(s), kRunId);
    EXPECT_EQ(s.from, CModuleAddress(kClient, kOwnProcess, kOwnComputer));
  }
}

TEST_F(RunKernelTest, PassingsAndChangesReachTheDataManagerInOrder) {
  Command(kCmdFollow);
  ASSERT_TRUE(WaitForLine("w:announcements:0:0"));
  Command(kCmdRequestPassings);
  Command(kCmdRequestPassings);  // already asked: nothing more is sent
  ASSERT_TRUE(WaitForLine("passings:loaded:1"));
  Command(kCmdCommit);
  ASSERT_TRUE(m_pServer->WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.nId == MSG_ANNOUNCEMENT_ADDED) return true;
    return false;
  }));

  std::vector<uint16_t> ids;
  for (const SSeen& s : Received()) {
    ids.push_back(s.nId);
    EXPECT_EQ(FirstInt(s), kRunId) << s.nId;
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{MSG_RUN_SUBSCRIBE, MSG_RUN_PASSINGS, MSG_PASSINGS_ADDED, MSG_RANGE_ADDED,
                                        MSG_ANNOUNCEMENT_ADDED}));
  for (const SSeen& s : Received()) {
    if (s.nId != MSG_RUN_SUBSCRIBE && s.nId != MSG_RUN_PASSINGS) {
      EXPECT_EQ(s.nInnerId, 777) << s.nId;
    }
  }
}

// A followed run that the client drops while bound tells the data manager first.
TEST_F(RunKernelTest, ADroppedRunReleasesItsFollowing) {
  Command(kCmdRequestPassings);
  ASSERT_TRUE(WaitForLine("passings:loaded:1"));
  Command(kCmdDropRun);
  ASSERT_TRUE(m_pServer->WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.nId == MSG_RUN_PASSINGS_RELEASE) return true;
    return false;
  }));
  std::vector<uint16_t> ids;
  for (const SSeen& s : Received()) ids.push_back(s.nId);
  EXPECT_EQ(ids, (std::vector<uint16_t>{MSG_RUN_PASSINGS, MSG_RUN_SUBSCRIBE, MSG_RUN_RELEASE,
                                        MSG_RUN_PASSINGS_RELEASE}));
}

}  // namespace
