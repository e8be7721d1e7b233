// The live run's category operations over containers that hold real competitors and
// categories: on its own with a capturing module, and inside a module started by the kernel,
// talking to a stand-in data manager.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LoadingContainers.h"
#include "ModelKernelTestSupport.h"

namespace {

using namespace loadingtest;
using namespace runtest;

constexpr int32_t kRunId = 0x40000007;

std::vector<int32_t> Ints(const uint8_t* p, size_t nBytes) {
  std::vector<int32_t> v(nBytes / 4);
  if (!v.empty()) std::memcpy(v.data(), p, v.size() * 4);
  return v;
}
std::vector<int32_t> Ints(const CMessage& m) { return Ints(m.GetData(), m.GetLength()); }

class RunCategoriesTest : public testing::Test {
 protected:
  void SetUp() override {
    m_pRun = std::make_unique<CProbeRun>(&m_module, &m_client, m_log);
    m_pRun->SetId(kRunId);
  }
  void TearDown() override {
    m_watcher.CCompetitorsObserver::Unsubscribe(m_pRun.get());
    m_pRun.reset();
  }
  // Follows the run and feeds it the data manager's answer.
  void Follow() {
    m_watcher.CCompetitorsObserver::Attach(m_pRun.get());
    auto pAnswer = RunMessage(MSG_RUN_SUBSCRIBE, kRunId, 3);
    WriteSubscribeAnswer(*pAnswer, m_list.competitors, m_list.categories);
    m_pRun->OnMessage(AfterRunId(*pAnswer));
    m_module.m_sent.clear();
  }

  CallLog m_log;
  CCaptureModule m_module;
  CLoadingDataClient m_client{m_log};
  CProbeObserver m_watcher{"w", m_log};
  SStartList m_list;
  std::unique_ptr<CProbeRun> m_pRun;
};

TEST_F(RunCategoriesTest, WithoutContainersEverythingIsNull) {
  EXPECT_EQ(m_pRun->GetFirstCategory(), nullptr);
  EXPECT_EQ(m_pRun->GetNextCategory(), nullptr);
  EXPECT_EQ(m_pRun->FindCategory(5), nullptr);
  EXPECT_EQ(m_pRun->RemoveCategory(5), nullptr);
  EXPECT_FALSE(m_pRun->HasStartPositions());
  m_pRun->CommitChanges(1);
  EXPECT_TRUE(m_module.m_sent.empty());
}

TEST_F(RunCategoriesTest, CategoryWalkAndLookUpsOverTheLoadedContainers) {
  Follow();
  std::vector<int32_t> walked;
  for (CBaseCategory* p = m_pRun->GetFirstCategory(); p; p = m_pRun->GetNextCategory()) walked.push_back(p->GetId());
  EXPECT_EQ(walked, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(m_pRun->GetNextCategory(), nullptr);
  EXPECT_EQ(m_pRun->FindCategory(6)->GetName(), "Juniors");
  EXPECT_EQ(m_pRun->FindCategory(-1)->GetId(), 5);
  EXPECT_EQ(m_pRun->FindCategory(6)->GetPrimes().GetCount(), 1);
  EXPECT_TRUE(m_pRun->HasStartPositions());
  // The look-up every passing makes, by number whatever driver carries it.
  EXPECT_EQ(m_pRun->GetCompetitorContainer()->FindByTransponder(1013)->GetId(), 13);
  EXPECT_EQ(m_pRun->GetCompetitorContainer()->FindByTransponder(1099), nullptr);
}

TEST_F(RunCategoriesTest, RemovingACategoryRemovesItsCompetitorsFirst) {
  Follow();
  ASSERT_NE(m_pRun->RemoveCategory(5), nullptr);
  m_pRun->CommitChanges(42);
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_COMPETITOR_REMOVED, MSG_CATEGORY_REMOVED}));
  for (const auto& p : m_module.m_sent) EXPECT_EQ(p->m_nInnerId, 42);
  // Owner id, count, ids; then owner id and category id.
  EXPECT_EQ(Ints(*m_module.m_sent[0]), (std::vector<int32_t>{kRunId, 2, 10, 11}));
  EXPECT_EQ(Ints(*m_module.m_sent[1]), (std::vector<int32_t>{kRunId, 5}));
  // Records only: the run's copy changes when the data manager's broadcast comes back.
  EXPECT_NE(m_pRun->FindCategory(5), nullptr);
}

TEST_F(RunCategoriesTest, AnUnknownCategoryTakesNoCompetitorsWithIt) {
  Follow();
  // Riders 13 and 14 have no category (-1): neither -1 nor an unknown id may remove them.
  EXPECT_EQ(m_pRun->RemoveCategory(-1), nullptr);
  EXPECT_EQ(m_pRun->RemoveCategory(99), nullptr);
  m_pRun->CommitChanges(1);
  EXPECT_TRUE(m_module.m_sent.empty());
}

// --- through the kernel --------------------------------------------------------------------

using namespace modeltest;

constexpr uint16_t kDataManager = 4;
constexpr uint16_t kCmdFollow = 0x7101;
constexpr uint16_t kCmdRemoveCategory = 0x7102;  // payload: category id
constexpr uint16_t kCmdFindTransponder = 0x7103;  // payload: transponder number

// A module with a data client bound to the data manager and one live run over loading
// containers; commands from the test drive the run on the module's own thread.
class CCategoryHostModule : public CBaseModule {
 public:
  explicit CCategoryHostModule(std::shared_ptr<CRecorder> pSeen) : m_pSeen(std::move(pSeen)), m_client(m_log) {
    m_client.m_server = CModuleAddress(kDataManager, kOwnProcess, kOwnComputer);
  }
  ~CCategoryHostModule() override {
    m_watcher.CCompetitorsObserver::Unsubscribe(m_pRun.get());
    m_pRun.reset();
  }
  void OnStart() override {
    m_pRun = std::make_unique<CProbeRun>(this, &m_client, m_log);
    m_pRun->SetId(kRunId);
  }
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    message.Rewind();
    if (message.m_From.nModuleId == kDataManager) {
      if (m_pRun && message.GetInt() == kRunId) m_pRun->OnMessage(message);
    } else if (message.m_nId == kCmdFollow) {
      m_watcher.CCompetitorsObserver::Attach(m_pRun.get());
    } else if (message.m_nId == kCmdRemoveCategory) {
      m_pRun->RemoveCategory(message.GetInt());
      m_pRun->CommitChanges(900);
    } else if (message.m_nId == kCmdFindTransponder) {
      CBaseCompetitorContainer* pContainer = m_pRun->GetCompetitorContainer();
      const CBaseCompetitor* p = pContainer ? pContainer->FindByTransponder(message.GetUInt()) : nullptr;
      m_log.push_back("found:" + std::to_string(p ? p->GetId() : -1));
    }
    ReportLines(*m_pSeen, m_log);
    return nullptr;
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  std::shared_ptr<CRecorder> m_pSeen;
  CallLog m_log;
  CLoadingDataClient m_client;
  CProbeObserver m_watcher{"w", m_log};
  std::unique_ptr<CProbeRun> m_pRun;
};

class RunCategoriesKernelTest : public ModelKernelTest {
 protected:
  void SetUp() override {
    // The data manager's stand-in answers a subscription with the start list.
    StartKernel(
        kDataManager, "Data Manager",
        [this] {
          return static_cast<CBaseModule*>(new kerneltest::CProbeModule(m_pServer, [](auto&, CMessage& request) {
            std::unique_ptr<CMessage> pReply;
            request.Rewind();
            if (request.m_nId == MSG_RUN_SUBSCRIBE) {
              pReply = std::make_unique<CMessage>(MSG_RUN_SUBSCRIBE, request);
              pReply->WriteInt(request.GetInt());
              SStartList list;
              WriteSubscribeAnswer(*pReply, list.competitors, list.categories);
            }
            return pReply;
          }));
        },
        [this] { return static_cast<CBaseModule*>(new CCategoryHostModule(m_pClient)); });
  }
  void CommandWith(uint16_t nId, int32_t nValue) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(kClient, 0, 0));
    p->SetSource(Outsider());
    p->WriteInt(nValue);
    m_pKernel->Post(std::move(p));
  }
};

TEST_F(RunCategoriesKernelTest, AFollowedRunFindsRidersAndRemovesACategoryAtTheDataManager) {
  Command(kCmdFollow);
  ASSERT_TRUE(WaitForLine("w:competitors:1:0"));
  CommandWith(kCmdFindTransponder, 1012);
  ASSERT_TRUE(WaitForLine("found:12"));

  CommandWith(kCmdRemoveCategory, 6);
  ASSERT_TRUE(WaitForReceived(MSG_CATEGORY_REMOVED));
  std::vector<SSeen> received = Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].nId, MSG_RUN_SUBSCRIBE);
  EXPECT_EQ(received[1].nId, MSG_COMPETITOR_REMOVED);
  EXPECT_EQ(Ints(received[1].payload.data(), received[1].payload.size()), (std::vector<int32_t>{kRunId, 1, 12}));
  EXPECT_EQ(received[2].nId, MSG_CATEGORY_REMOVED);
  EXPECT_EQ(Ints(received[2].payload.data(), received[2].payload.size()), (std::vector<int32_t>{kRunId, 6}));
  EXPECT_EQ(received[1].nInnerId, 900);
  EXPECT_EQ(received[2].nInnerId, 900);
}

}  // namespace
