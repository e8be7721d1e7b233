// The Data Manager started by a real kernel in one process with test client modules on their
// own threads: subscription, registration, the delivery of announcements, the decoder module's
// messages, a client module that stops, and requests nobody handles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "dataclient/DMCommTestSupport.h"

namespace {

using namespace datatest;

TEST_F(DataManagerKernelTest, HelloAndRegisterByProtocolWordAndOrder) {
  struct SCase {
    const char* pszName;
    bool bHello;
    uint32_t nWord;
    uint16_t nHelloAnswer;  // the id answering the hello
    bool bSnapshot;         // 3 is answered with the snapshot
  };
  const SCase cases[] = {
      {"this protocol", true, kDataProtocolWord, MSG_SUBSCRIBE, true},
      {"another version", true, 0x01000001, MSG_VERSION_REFUSED, false},
      {"register before hello", false, 0, 0, false},
  };
  SSetup setup;
  setup.lists = StandInLists(m_pLog, {kSettingList}, {{kSettingList, Announcing()}});
  for (size_t i = 0; i < std::size(cases); ++i) setup.clients.push_back(SClientOptions{kDataProtocolWord, false});
  setup.clients.push_back(SClientOptions{});  // subscribed, to make broadcasts
  StartKernel(setup);
  CDataClientHandle& broadcaster = Client(std::size(cases));
  ASSERT_TRUE(broadcaster.WaitSubscribed());

  for (size_t i = 0; i < std::size(cases); ++i) {
    const SCase& c = cases[i];
    SCOPED_TRACE(c.pszName);
    CDataClientHandle& client = Client(i);
    if (c.bHello) {
      client.Hello(c.nWord);
      ASSERT_TRUE(client.WaitReceived(c.nHelloAnswer));
      const SSeen answer = client.Received(c.nHelloAnswer).front();
      EXPECT_EQ(answer.from, DataManagerAddress());
      if (c.nHelloAnswer == MSG_SUBSCRIBE) {
        EXPECT_EQ(StringAt(answer.payload), kHostName);
      } else {
        EXPECT_TRUE(answer.payload.empty());
      }
    }
    // Register, waiting: the snapshot or the container's no-answer.
    client.Ask(MSG_ALL_DATA, nullptr, 30 + static_cast<int64_t>(i));
    SSeen answer;
    ASSERT_TRUE(client.WaitAnswer(30 + static_cast<int64_t>(i), answer));
    EXPECT_EQ(answer.nId, MSG_ALL_DATA);
    EXPECT_EQ(answer.bNoAnswer, c.bSnapshot ? 0u : 1u);
    if (c.bSnapshot) {
      // The default field lists (no track fields, five event fields, ...), then the lists.
      const std::vector<uint32_t> words = Words(answer.payload);
      ASSERT_GT(words.size(), 9u);
      EXPECT_EQ(words[0], 0u);
      EXPECT_EQ(words[1], 5u);
      EXPECT_EQ(std::vector<uint32_t>(words.end() - 7, words.end()),
                (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, ListMarker(kSettingList)}));
    }
    // A change: applied and announced only for this protocol's client.
    const size_t nBefore = m_pLog->Count("settings:message:273@0");
    client.Ask(MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("key").WriteString("value"); },
               40 + static_cast<int64_t>(i));
    ASSERT_TRUE(client.WaitAnswer(40 + static_cast<int64_t>(i), answer));
    EXPECT_EQ(answer.bNoAnswer, c.bSnapshot ? 0u : 1u);
    EXPECT_EQ(m_pLog->Count("settings:message:273@0") - nBefore, c.bSnapshot ? 1u : 0u);
  }
  // Refused and unlisted requests were logged (register and change of the second and third
  // client). The refused client hears a later change, the unlisted one does not.
  EXPECT_TRUE(WaitLog("datarequest", 4));
  broadcaster.Send(MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("v"); }, 7);
  ASSERT_TRUE(Client(0).WaitReceived(MSG_OPTION_ADDED));
  ASSERT_TRUE(Client(1).WaitReceived(MSG_OPTION_ADDED));
  EXPECT_EQ(Client(1).Received(MSG_OPTION_ADDED).size(), 1u);
  EXPECT_EQ(Client(1).Received(MSG_OPTION_ADDED)[0].nInnerId, 7);
  EXPECT_TRUE(Client(2).Received(MSG_OPTION_ADDED).empty());
}

TEST_F(DataManagerKernelTest, ChangesReachEveryClientAsReplyAndOthersOrAsOneBroadcast) {
  SSetup setup;
  setup.clients = {SClientOptions{}, SClientOptions{}};
  setup.lists = StandInLists(m_pLog, {kTrackList}, {{kTrackList, Announcing()}});
  StartKernel(setup);
  CDataClientHandle& requester = Client(0);
  CDataClientHandle& other = Client(1);
  ASSERT_TRUE(requester.WaitSubscribed());
  ASSERT_TRUE(other.WaitSubscribed());

  // R (34): the requester's answer and the other's copy both carry the request's inner id.
  requester.Ask(MSG_TRACK_MODIFIED, [](CMessage& m) { m.WriteUInt(0).WriteString("renamed"); }, 0x5001);
  SSeen answer;
  ASSERT_TRUE(requester.WaitAnswer(0x5001, answer));
  EXPECT_EQ(answer.nId, MSG_TRACK_MODIFIED);
  EXPECT_EQ(answer.bNoAnswer, 0u);
  ASSERT_TRUE(other.WaitReceived(MSG_TRACK_MODIFIED));
  EXPECT_EQ(other.Received(MSG_TRACK_MODIFIED)[0].nInnerId, 0x5001);
  EXPECT_EQ(other.Received(MSG_TRACK_MODIFIED)[0].payload, answer.payload);
  // A, tag (33): only the broadcast, to both, with the request's inner id.
  requester.Send(MSG_TRACK_ADDED, [](CMessage& m) { m.WriteUInt(0).WriteString("new"); }, 0x5002);
  // A (35): to both, inner id 0.
  requester.Send(MSG_TIMELINE_ADDED, [](CMessage& m) { m.WriteUInt(0).WriteUInt(1); }, 0x5003);
  for (CDataClientHandle* pClient : {&requester, &other}) {
    ASSERT_TRUE(pClient->WaitReceived(MSG_TIMELINE_ADDED));
    ASSERT_EQ(pClient->Received(MSG_TRACK_ADDED).size(), 1u);
    EXPECT_EQ(pClient->Received(MSG_TRACK_ADDED)[0].nInnerId, 0x5002);
    EXPECT_EQ(pClient->Received(MSG_TIMELINE_ADDED)[0].nInnerId, 0);
    EXPECT_EQ(pClient->Received(MSG_TIMELINE_ADDED)[0].from, DataManagerAddress());
  }
  // The requester got 34 only as its answer, never as a copy.
  EXPECT_TRUE(requester.Received(MSG_TRACK_MODIFIED).empty());
}

TEST_F(DataManagerKernelTest, DecoderModuleMessagesGoToTheDecoderClientAndOnlyTheBoundOnesPassingsArrive) {
  SSetup setup;
  setup.clients = {SClientOptions{}};
  setup.bDecoderModule = true;
  setup.lists = StandInLists(m_pLog, {kPassingList, kSettingList}, {{kSettingList, Announcing()}});
  StartKernel(setup);
  ASSERT_TRUE(Client(0).WaitSubscribed());
  // The Data Manager's decoder client subscribes to the decoder module and is accepted.
  ASSERT_TRUE(m_pDecoderSeen->WaitForId(MSG_DEC_SUBSCRIBE));

  // The decoder module's 0 is decoder data, not a hello: the decoder client, which knows no such
  // id, reports it; it gets no answer and no broadcast.
  testing::internal::CaptureStderr();
  PostAs(DecoderAddress(), MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); });
  // Another process's module 3 cannot add passings; the bound one can.
  PostAs(CModuleAddress(kDecoderModule, kOwnProcess + 1, kOwnComputer), MSG_DEC_PASSINGS,
         dmcommtest::Passings({{6666}}));
  PostAs(DecoderAddress(), MSG_DEC_PASSINGS, dmcommtest::Passings({{5555}, {5556}}));
  const bool bPassings = m_pLog->WaitFor("passings:passings:5555:5556");
  const std::string strError = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bPassings);
  EXPECT_EQ(m_pLog->LinesWith("passings:passings"), std::vector<std::string>{"passings:passings:5555:5556"});
  EXPECT_NE(strError.find("Message 0x00000000 not implemented (0x0003 -> 0x0004)!"), std::string::npos) << strError;

  Client(0).Send(MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("v"); });
  ASSERT_TRUE(Client(0).WaitReceived(MSG_OPTION_ADDED));
  for (const SSeen& s : m_pDecoderSeen->Items()) {
    EXPECT_NE(s.nId, MSG_SUBSCRIBE) << "the decoder module was answered as a data client";
    EXPECT_NE(s.nId, MSG_OPTION_ADDED);
  }
}

TEST_F(DataManagerKernelTest, ClientModuleThatStopsLeavesTheClientListAndEverySubscription) {
  SSetup setup;
  setup.clients = {SClientOptions{}, SClientOptions{}};
  setup.lists = StandInLists(m_pLog, {kEventList, kRunList, kMergeList, kSettingList},
                             {{kSettingList, Announcing()}});
  StartKernel(setup);
  ASSERT_TRUE(Client(0).WaitSubscribed());
  ASSERT_TRUE(Client(1).WaitSubscribed());
  const std::string strGone = std::to_string(Client(1).ModuleId());
  // A module listed as not yet active while the Data Manager started was taken out already.
  m_pLog->Clear();

  m_pKernel->RequestStartStopModule(Client(1).ModuleId(), false);
  ASSERT_TRUE(m_pLog->WaitFor("merges:removeclient:" + strGone));
  EXPECT_EQ(m_pLog->LinesWith("events:removeclient").size() + m_pLog->LinesWith("runs:removeclient").size(), 2u);

  // It comes back as a new module: not subscribed until it says hello again.
  m_pKernel->RequestStartStopModule(Client(1).ModuleId(), true);
  ASSERT_TRUE(Client(1).WaitReceived(MSG_ALL_DATA, 2));
  Client(0).Send(MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("v"); });
  ASSERT_TRUE(Client(1).WaitReceived(MSG_OPTION_ADDED));
  EXPECT_EQ(Client(1).Received(MSG_OPTION_ADDED).size(), 1u);
}

TEST_F(DataManagerKernelTest, AsksForTicksEverySixtySecondsAndEachTickSavesWhatChanged) {
  auto pTimerRequests = std::make_shared<CRecorder>();
  SSetup setup;
  setup.lists = StandInLists(m_pLog, {kTrackList, kSettingList});
  setup.beforeStart = [pTimerRequests](CKernelThread& kernel) {
    kernel.SetHandler(MSG_TIMER_SUBSCRIBE,
                      [pTimerRequests](std::unique_ptr<CMessage> p) { pTimerRequests->Add(SSeen::Of(*p)); });
  };
  StartKernel(setup);
  ASSERT_TRUE(pTimerRequests->WaitForId(MSG_TIMER_SUBSCRIBE));
  const SSeen request = pTimerRequests->Items()[0];
  EXPECT_EQ(request.from.nModuleId, CDataManager::kModuleId);
  ASSERT_EQ(request.payload.size(), 12u);
  EXPECT_EQ(Words(request.payload)[2], 60000u);

  auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, CModuleAddress(CDataManager::kModuleId, 0, 0));
  pTick->SetSource(CModuleAddress(0, kOwnProcess, kOwnComputer));
  m_pKernel->Post(std::move(pTick));
  ASSERT_TRUE(m_pLog->WaitFor("settings:save:changed"));
  EXPECT_EQ(m_pLog->LinesWith("tracks:save"), std::vector<std::string>{"tracks:save:changed"});
}

TEST_F(DataManagerKernelTest, UnknownIdPrintsTheDebugLineAndReleasesAWaitingSender) {
  SSetup setup;
  setup.clients = {SClientOptions{}};
  StartKernel(setup);
  ASSERT_TRUE(Client(0).WaitSubscribed());
  testing::internal::CaptureStderr();
  Client(0).Ask(7, [](CMessage& m) { m.WriteUInt(1); }, 0x77);
  SSeen answer;
  ASSERT_TRUE(Client(0).WaitAnswer(0x77, answer));
  const std::string strError = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.nId, 7);
  EXPECT_EQ(answer.bNoAnswer, 1u);
  EXPECT_NE(strError.find("Message 0x00000007 not implemented (0x0021 -> 0x0004)!"), std::string::npos) << strError;
}

}  // namespace
