#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ModuleContainer.h"
#include "KernelTestSupport.h"

using namespace kerneltest;

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDDEEFF;
constexpr uint32_t kOwnProcess = 42;
constexpr uint16_t kModule = 10;
const CModuleAddress kSelf(kModule, kOwnProcess, kOwnComputer);
const CModuleAddress kPartner(11, kOwnProcess, kOwnComputer);
const CModuleAddress kStranger(20, kOwnProcess, kOwnComputer);

// One container of the own process, posting into a recording kernel queue.
class ContainerTest : public ::testing::Test {
 protected:
  void Make(CProbeModule::MessageHandler handler = nullptr, std::function<void(CProbeModule&)> onStart = nullptr,
            std::function<void(CProbeModule&)> onTimer = nullptr) {
    m_pContainer = std::make_unique<CModuleContainer>(0, kOwnProcess, kOwnComputer, &m_kernel, nullptr);
    m_pContainer->SetDataFolder(m_folder.DataFolder());
    auto pSeen = m_pSeen;
    m_pContainer->SetDescriptor(CModuleDescriptor(kModule, "Probe", 0, [=] {
      return static_cast<CBaseModule*>(new CProbeModule(pSeen, handler, onStart, onTimer));
    }));
  }

  // What the kernel sends, from the kernel of this process.
  void FromKernel(uint16_t nId, const std::function<void(CMessage&)>& write = nullptr) {
    auto pMessage = std::make_unique<CMessage>(nId, kSelf);
    pMessage->SetSource(CModuleAddress());
    if (write) write(*pMessage);
    m_pContainer->Post(std::move(pMessage));
  }

  void StartAndInit() {
    FromKernel(MSG_START_MODULE);
    ASSERT_TRUE(m_kernel.WaitForId(MSG_MODULE_STATE));
    FromKernel(MSG_MODULE_INIT, [&](CMessage& m) { m_pContainer->Serialize(m, false); });
    ASSERT_TRUE(m_kernel.WaitForId(MSG_MODULE_INITIALISED));
  }

  // A message from another module; it is handled once the next one is.
  void FromModule(const CModuleAddress& from, uint16_t nId, uint32_t bWantsReply = 0, int64_t nInnerId = 0,
                  const CModuleAddress& replyTo = CModuleAddress(), uint32_t bNoAnswer = 0) {
    auto pMessage = std::make_unique<CMessage>(nId, kSelf);
    pMessage->SetSource(from);
    pMessage->SetFlags(bWantsReply, bNoAnswer, 0, kMessageVersionWord);
    pMessage->m_nInnerId = nInnerId;
    pMessage->SetReplyTo(replyTo);
    m_pContainer->Post(std::move(pMessage));
  }

  // Waits until the module has handled everything posted before.
  bool Settle(uint16_t nMarker = 0x7777) {
    const size_t nBefore = m_pSeen->Count(nMarker);
    FromModule(kStranger, nMarker);
    return m_pSeen->WaitForId(nMarker, nBefore + 1);
  }

  CTempFolder m_folder;
  CCaptureQueue m_kernel;
  std::shared_ptr<CRecorder> m_pSeen = std::make_shared<CRecorder>();
  std::unique_ptr<CModuleContainer> m_pContainer;
};

TEST_F(ContainerTest, StartInitAndStopFollowTheKernelMessages) {
  {
    std::filesystem::create_directories(m_folder.Path() / "Config");
    std::ofstream(m_folder.Path() / "Config" / "Module000A.xml")
        << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<maxpriority>300</maxpriority>\r\n</settings>\r\n";
  }
  Make(nullptr, [](CProbeModule& m) { m.Note(0x100, m.GetLogLevel()); });

  // Before the start, only kernel messages count; a request then gets no answer.
  FromModule(kPartner, 0x500, 1, 5, kPartner);
  FromKernel(MSG_START_MODULE);
  ASSERT_TRUE(m_kernel.WaitForId(MSG_MODULE_STATE));
  auto states = m_kernel.ItemsWithId(MSG_MODULE_STATE);
  EXPECT_EQ(states[0].from, kSelf);
  EXPECT_EQ(states[0].payload, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(m_kernel.CountLabel("modulestart"), 1u);

  FromKernel(MSG_MODULE_INIT, [&](CMessage& m) { m_pContainer->Serialize(m, false); });
  ASSERT_TRUE(m_kernel.WaitForId(MSG_MODULE_INITIALISED));
  auto items = m_kernel.Items();
  auto list = m_kernel.ItemsWithId(MSG_MODULE_LIST);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].to, CModuleAddress());
  EXPECT_EQ(list[0].from, kSelf);
  // The level comes from "maxpriority" (300: its low 8 bits) before the module starts.
  ASSERT_TRUE(m_pSeen->WaitForId(0x100));
  EXPECT_EQ(m_pSeen->ItemsWithId(0x100)[0].nInnerId, 44);
  EXPECT_EQ(m_pSeen->Count(0x500), 0u);
  EXPECT_EQ(m_kernel.Count(0x500), 0u);

  // A peer's kernel does not steer this container.
  auto pForged = std::make_unique<CMessage>(MSG_STOP_MODULE, kSelf);
  pForged->SetSource(CModuleAddress(0, 77, 0x0000112233445566));
  m_pContainer->Post(std::move(pForged));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_pSeen->Count(kSeenDestroyed), 0u);

  FromKernel(MSG_STOP_MODULE);
  ASSERT_TRUE(m_kernel.WaitForId(MSG_MODULE_STATE, 2));
  EXPECT_EQ(m_kernel.ItemsWithId(MSG_MODULE_STATE)[1].payload, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(m_pSeen->Count(kSeenDestroyed), 1u);
  EXPECT_EQ(m_kernel.CountLabel("modulestop"), 1u);

  // A second stop finds the container inactive and reports nothing to the kernel.
  testing::internal::CaptureStderr();
  FromKernel(MSG_STOP_MODULE);
  FromKernel(MSG_START_MODULE);
  ASSERT_TRUE(m_kernel.WaitForId(MSG_MODULE_STATE, 3));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("StopModule (0x000A) called, but module is not active"),
            std::string::npos);
  EXPECT_EQ(m_kernel.ItemsWithId(MSG_MODULE_STATE)[2].payload, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// Others see a module as running from its start: a request that reaches the container before
// the module exists is handled right after the module's start operation, not dropped.
TEST_F(ContainerTest, ARequestBetweenStartAndInitIsHandledAfterTheModuleStarts) {
  Make([](CProbeModule&, CMessage& m) { return std::make_unique<CMessage>(0x501, m); });
  FromKernel(MSG_START_MODULE);
  ASSERT_TRUE(m_kernel.WaitForId(MSG_MODULE_STATE));
  FromModule(kPartner, 0x501, 1, 9, kPartner);
  FromKernel(MSG_MODULE_INIT, [&](CMessage& m) { m_pContainer->Serialize(m, false); });
  ASSERT_TRUE(m_pSeen->WaitForId(0x501));
  ASSERT_TRUE(m_kernel.WaitForId(0x501));
  EXPECT_EQ(m_pSeen->Items()[0].nId, kSeenStart);
  const auto replies = m_kernel.ItemsWithId(0x501);
  EXPECT_EQ(replies[0].to, kPartner);
  EXPECT_EQ(replies[0].nInnerId, 9);
}

// A request routed right behind the start request waits in the queue when the start is handled:
// it is kept for the module, not emptied out with the queue. A module that cannot be created
// answers what it held with "no answer", so that a waiting sender goes on at once. The container
// is pumped by the test here, so that both messages are queued before either is handled.
TEST_F(ContainerTest, ARequestQueuedBehindTheStartIsKeptForTheModule) {
  const struct {
    bool bCreated;
    uint16_t nAnswerId;
    uint32_t bNoAnswer;
  } kCases[] = {{true, 0x501, 0}, {false, 0x500, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bCreated);
    CCaptureQueue kernel, host;
    CModuleContainer container(0, kOwnProcess, kOwnComputer, &kernel, &host);
    container.SetDataFolder(m_folder.DataFolder());
    auto pSeen = m_pSeen;
    const bool bCreated = c.bCreated;
    container.SetDescriptor(CModuleDescriptor(kModule, "Probe", 1, [=]() -> CBaseModule* {
      if (!bCreated) return nullptr;
      return new CProbeModule(pSeen, [](CProbeModule&, CMessage& m) { return std::make_unique<CMessage>(0x501, m); });
    }));
    auto post = [&](uint16_t nId, const CModuleAddress& from, uint32_t bWantsReply) {
      auto pMessage = std::make_unique<CMessage>(nId, kSelf);
      pMessage->SetSource(from);
      pMessage->SetFlags(bWantsReply, 0, 0, kMessageVersionWord);
      pMessage->m_nInnerId = 9;
      pMessage->SetReplyTo(from);
      if (nId == MSG_MODULE_INIT) container.Serialize(*pMessage, false);
      container.Post(std::move(pMessage));
    };
    testing::internal::CaptureStderr();
    post(MSG_START_MODULE, CModuleAddress(), 0);
    post(0x500, kPartner, 1);
    container.DrainQueue(false);
    post(MSG_MODULE_INIT, CModuleAddress(), 0);
    container.DrainQueue(false);
    testing::internal::GetCapturedStderr();
    const auto answers = kernel.ItemsWithId(c.nAnswerId);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].to, kPartner);
    EXPECT_EQ(answers[0].nInnerId, 9);
    EXPECT_EQ(answers[0].bNoAnswer, c.bNoAnswer);
  }
}

// Notes the inner id and size of each message it handles and answers it with 0x601; no copy of
// the payload is kept.
class CTallyModule : public CBaseModule {
 public:
  explicit CTallyModule(std::vector<std::pair<int64_t, uint32_t>>* pSeen) : m_pSeen(pSeen) {}
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override {
    m_pSeen->emplace_back(message.m_nInnerId, message.GetLength());
    return std::make_unique<CMessage>(0x601, message);
  }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  std::vector<std::pair<int64_t, uint32_t>>* m_pSeen;
};

// What reaches a started container before its module exists is held up to 10,000 messages and
// 64 MB: a message beyond either is dropped at once, its waiting sender answered "no answer",
// and the drops are logged once ("earlydrop"); the held ones reach the module in their order
// once it runs. The container is pumped by the test, so that all come before the module.
TEST_F(ContainerTest, WhatComesBeforeTheModuleIsHeldUpToItsCapAndTheRestIsDroppedAndLogged) {
  constexpr uint32_t kMegabyte = 1u << 20;
  const struct {
    const char* pszCap;
    size_t nMessages;
    uint32_t nBytes;
    size_t nHeld;
  } kCases[] = {{"messages", 10'004, 0, 10'000}, {"bytes", 4, 17 * kMegabyte, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszCap);
    CCaptureQueue kernel, host;
    CModuleContainer container(0, kOwnProcess, kOwnComputer, &kernel, &host);
    container.SetDataFolder(m_folder.DataFolder());
    std::vector<std::pair<int64_t, uint32_t>> seen;
    container.SetDescriptor(
        CModuleDescriptor(kModule, "Probe", 1, [&seen]() -> CBaseModule* { return new CTallyModule(&seen); }));
    auto fromKernel = [&](uint16_t nId) {
      auto pMessage = std::make_unique<CMessage>(nId, kSelf);
      if (nId == MSG_MODULE_INIT) container.Serialize(*pMessage, false);
      container.Post(std::move(pMessage));
    };
    testing::internal::CaptureStderr();
    fromKernel(MSG_START_MODULE);
    container.DrainQueue(false);
    for (size_t i = 0; i < c.nMessages; ++i) {
      auto pMessage = std::make_unique<CMessage>(0x600, kSelf);
      pMessage->SetSource(kPartner);
      pMessage->SetFlags(1, 0, 0, kMessageVersionWord);
      pMessage->m_nInnerId = static_cast<int64_t>(i);
      pMessage->SetReplyTo(kPartner);
      if (c.nBytes) pMessage->SetLength(c.nBytes);
      container.Post(std::move(pMessage));
      container.DrainQueue(false);
    }
    // The drops are answered before the module exists.
    const auto dropped = kernel.ItemsWithId(0x600);
    ASSERT_EQ(dropped.size(), c.nMessages - c.nHeld);
    for (size_t i = 0; i < dropped.size(); ++i) {
      EXPECT_EQ(dropped[i].bNoAnswer, 1u);
      EXPECT_EQ(dropped[i].to, kPartner);
      EXPECT_EQ(dropped[i].nInnerId, static_cast<int64_t>(c.nHeld + i));
    }
    EXPECT_EQ(kernel.CountLabel("earlydrop"), 1u);
    EXPECT_TRUE(seen.empty());

    fromKernel(MSG_MODULE_INIT);
    container.DrainQueue(false);
    testing::internal::GetCapturedStderr();
    std::vector<std::pair<int64_t, uint32_t>> held;
    for (size_t i = 0; i < c.nHeld; ++i) held.emplace_back(static_cast<int64_t>(i), c.nBytes);
    EXPECT_TRUE(seen == held) << seen.size() << " handled";
    EXPECT_EQ(kernel.ItemsWithId(0x601).size(), c.nHeld);
    EXPECT_EQ(kernel.ItemsWithId(0x600).size(), c.nMessages - c.nHeld);
  }
}

TEST_F(ContainerTest, ModuleListAndLaterAnnouncements) {
  Make();
  StartAndInit();
  auto added = [&](uint16_t nModule, uint32_t nActive) {
    FromKernel(MSG_MODULE_ADDED, [&](CMessage& m) {
      m.WriteInt64(kOwnComputer).WriteUInt(0).WriteUInt(kOwnProcess);
      m.WriteUShort(nModule).WriteString("Other").WriteUInt(0).WriteUInt(nActive);
    });
  };
  auto writeList = [&](CMessage& m, bool bCut) {
    m.WriteUInt(2);
    m.WriteInt64(kOwnComputer).WriteUInt(0).WriteUInt(1);
    m.WriteUInt(kOwnProcess).WriteByte(23).WriteUInt(2);
    m.WriteUShort(1).WriteString("File Server").WriteUInt(0).WriteUInt(1);
    m.WriteUShort(kModule).WriteString("Probe").WriteUInt(0).WriteUInt(1);
    m.WriteInt64(0x0000112233445566).WriteUInt(0).WriteUInt(1);
    m.WriteUInt(7).WriteByte(23).WriteUInt(1);
    m.WriteUShort(5).WriteString("Result Manager").WriteUInt(0);
    if (!bCut) m.WriteUInt(0);
  };

  // Announcements before the list are not passed on; a list that does not read whole is
  // dropped whole and does not count as the list.
  added(3, 1);
  FromKernel(MSG_MODULE_LIST, [&](CMessage& m) { writeList(m, true); });
  added(3, 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_pSeen->Count(kSeenAnnounced), 0u);

  FromKernel(MSG_MODULE_LIST, [&](CMessage& m) { writeList(m, false); });
  added(3, 0);
  ASSERT_TRUE(m_pSeen->WaitForId(kSeenAnnounced, 4));
  auto announced = m_pSeen->ItemsWithId(kSeenAnnounced);
  ASSERT_EQ(announced.size(), 4u);
  EXPECT_EQ(announced[0].from, CModuleAddress(1, kOwnProcess, kOwnComputer));
  EXPECT_EQ(announced[1].from, kSelf);
  EXPECT_EQ(announced[2].from, CModuleAddress(5, 7, 0x0000112233445566));
  EXPECT_EQ(announced[2].nInnerId, 0);
  EXPECT_EQ(announced[3].from, CModuleAddress(3, kOwnProcess, kOwnComputer));
  EXPECT_EQ(announced[3].nInnerId, 0);
}

TEST_F(ContainerTest, TimerFloodGuardKeepsOneTickPerThirtyPosted) {
  // Shared with the module, whose thread may still be in its last tick when the test ends.
  auto pGate = std::make_shared<CGate>();
  auto pTicks = std::make_shared<std::atomic<int>>(0);
  CGate& gate = *pGate;
  std::atomic<int>& nTicks = *pTicks;
  Make(nullptr, nullptr, [pGate, pTicks](CProbeModule&) {
    if ((*pTicks)++ == 0) pGate->Pass();
  });
  StartAndInit();
  auto tick = [&] { FromKernel(MSG_TIMER_TICK, [](CMessage& m) { m.WriteInt64(0); }); };

  // The first tick keeps the module busy while 90 more are posted.
  tick();
  ASSERT_TRUE(m_pSeen->WaitForId(kSeenTimer));
  for (int i = 0; i < 90; ++i) tick();
  EXPECT_EQ(m_kernel.CountLabel("timerenable"), 2u);
  gate.Open();
  ASSERT_TRUE(Settle());
  // Of the 90: the 1st, the 31st and the 61st.
  EXPECT_EQ(nTicks.load(), 4);

  // Once the module has caught up, the next tick goes through at once.
  tick();
  ASSERT_TRUE(m_pSeen->WaitForId(kSeenTimer, 5));
  EXPECT_EQ(m_kernel.CountLabel("timerenable"), 2u);
}

TEST_F(ContainerTest, TicksFromAPeerKernelDoNotHoldBackTheOwnKernelsTick) {
  Make();
  StartAndInit();
  for (int i = 0; i < 5; ++i) {
    auto pTick = std::make_unique<CMessage>(MSG_TIMER_TICK, kSelf);
    pTick->SetSource(CModuleAddress(0, 99, kOwnComputer));
    pTick->WriteInt64(0);
    m_pContainer->Post(std::move(pTick));
  }
  FromKernel(MSG_TIMER_TICK, [](CMessage& m) { m.WriteInt64(0); });
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_pSeen->Count(kSeenTimer), 1u);
}

// The module waits for the answer to request 0x300 (inner id 77) to kPartner whenever it
// gets 0x200, and notes what the wait returned as 0x201 (inner id: the reply's id, or -1).
class ReplyWaitTest : public ContainerTest {
 protected:
  void SetUp() override {
    Make([](CProbeModule& m, CMessage& message) -> std::unique_ptr<CMessage> {
      if (message.m_nId != 0x200) return nullptr;
      auto pRequest = std::make_unique<CMessage>(0x300, kPartner);
      pRequest->m_nInnerId = 77;
      std::unique_ptr<CMessage> pReply = m.KernelSendMessageAndWait(std::move(pRequest));
      m.Note(0x201, pReply ? pReply->m_nId : -1);
      return nullptr;
    });
    StartAndInit();
  }

  // Starts a wait and returns once its request has left.
  void StartWait() {
    const size_t nRequests = m_kernel.Count(0x300);
    FromModule(kStranger, 0x200);
    ASSERT_TRUE(m_kernel.WaitForId(0x300, nRequests + 1));
    auto request = m_kernel.ItemsWithId(0x300).back();
    EXPECT_EQ(request.from, kSelf);
    EXPECT_EQ(request.bWantsReply, 1u);
    EXPECT_EQ(request.nInnerId, 77);
  }

  int64_t WaitResult(size_t nCount) {
    if (!m_pSeen->WaitForId(0x201, nCount)) return -2;
    return m_pSeen->ItemsWithId(0x201)[nCount - 1].nInnerId;
  }
};

TEST_F(ReplyWaitTest, OnlyTheReplyToTheOwnRequestEndsTheWait) {
  struct SCandidate {
    CModuleAddress from;
    uint16_t nId;
    int64_t nInnerId;
    CModuleAddress replyTo;
  };
  struct {
    const char* name;
    SCandidate before;  // posted first, must go to the module as an ordinary message
  } cases[] = {
      {"the partner's own request", {kPartner, 0x302, 77, CModuleAddress()}},
      {"the same module id in another process", {CModuleAddress(11, 99, kOwnComputer), 0x303, 77, kSelf}},
      {"the partner, for another request", {kPartner, 0x304, 78, kSelf}},
      {"a third module", {kStranger, 0x305, 77, kSelf}},
  };
  size_t nWaits = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWait();
    FromModule(c.before.from, c.before.nId, 1, c.before.nInnerId, c.before.replyTo);
    FromModule(kPartner, 0x301, 1, 77, kSelf);
    EXPECT_EQ(WaitResult(++nWaits), 0x301);
    ASSERT_TRUE(m_pSeen->WaitForId(c.before.nId));
    // Handled as an ordinary request: the sender is told "no answer".
    ASSERT_TRUE(m_kernel.WaitUntil([&](const std::vector<SSeen>& items) {
      for (const SSeen& s : items)
        if (s.nId == c.before.nId && s.bNoAnswer && s.to == c.before.from) return true;
      return false;
    }));
  }
  EXPECT_EQ(m_kernel.CountLabel("replytimeout"), 0u);
}

TEST_F(ReplyWaitTest, NoAnswerAndTimeOutEndTheWaitWithoutAReply) {
  // "No answer" from the partner releases the wait at once.
  StartWait();
  FromModule(kPartner, 0x300, 1, 77, kSelf, 1);
  EXPECT_EQ(WaitResult(1), -1);
  EXPECT_EQ(m_pSeen->Count(0x300), 0u);

  // Nothing comes: the wait ends after the time-out and says so in the log.
  m_pContainer->SetReplyTimeout(100);
  StartWait();
  EXPECT_EQ(WaitResult(2), -1);
  EXPECT_EQ(m_kernel.CountLabel("replytimeout"), 1u);

  // The late reply and a late "no answer" reach the module only as an ordinary message, and
  // the "no answer" not at all.
  FromModule(kPartner, 0x301, 1, 77, kSelf);
  FromModule(kPartner, 0x300, 1, 77, kSelf, 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_pSeen->Count(0x301), 1u);
  EXPECT_EQ(m_pSeen->Count(0x300), 0u);

  // The next wait works as before.
  m_pContainer->SetReplyTimeout(CModuleContainer::kDefaultReplyTimeoutMs);
  StartWait();
  FromModule(kPartner, 0x301, 1, 77, kSelf);
  EXPECT_EQ(WaitResult(3), 0x301);
}

TEST_F(ReplyWaitTest, LateAnswerToAGivenUpRequestIsNeverTakenForTheNext) {
  // Run 1 times out; run 2 asks with the same inner id, and the partner then answers run 1
  // and run 2 in turn.
  struct {
    const char* name;
    uint16_t nLateId;
    uint32_t bLateNoAnswer;
  } cases[] = {
      {"a late reply", 0x310, 0},
      {"a late no answer", 0x300, 1},
  };
  size_t nWaits = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_pContainer->SetReplyTimeout(100);
    StartWait();
    EXPECT_EQ(WaitResult(++nWaits), -1);
    m_pContainer->SetReplyTimeout(CModuleContainer::kDefaultReplyTimeoutMs);
    StartWait();
    FromModule(kPartner, c.nLateId, 1, 77, kSelf, c.bLateNoAnswer);
    FromModule(kPartner, 0x311, 1, 77, kSelf);
    EXPECT_EQ(WaitResult(++nWaits), 0x311);
    ASSERT_TRUE(Settle());
  }
  // The late reply reached the module as an ordinary message and was not answered back; the
  // late "no answer" reached nobody.
  EXPECT_EQ(m_pSeen->Count(0x310), 1u);
  for (const SSeen& s : m_pSeen->ItemsWithId(0x310)) EXPECT_EQ(s.bWantsReply, 0u);
  EXPECT_EQ(m_kernel.Count(0x310), 0u);
  EXPECT_EQ(m_pSeen->Count(0x300), 0u);

  // Nothing stale is left behind: the next answer ends the next wait.
  StartWait();
  FromModule(kPartner, 0x312, 1, 77, kSelf);
  EXPECT_EQ(WaitResult(++nWaits), 0x312);
}

TEST_F(ReplyWaitTest, ATimeOutTooLongForTheClockStillWaitsForTheReply) {
  // As a settings file may give it: a deadline that far ahead must not wrap into the past.
  m_pContainer->SetReplyTimeout(INT64_MAX);
  StartWait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FromModule(kPartner, 0x301, 1, 77, kSelf);
  EXPECT_EQ(WaitResult(1), 0x301);
  EXPECT_EQ(m_kernel.CountLabel("replytimeout"), 0u);
}

TEST_F(ContainerTest, RepliesCarryTheRequestsMarksAndAnUnansweredRequestGetsNoAnswer) {
  Make([](CProbeModule&, CMessage& message) -> std::unique_ptr<CMessage> {
    if (message.m_nId == 0x400) return std::make_unique<CMessage>(0x401, message);
    // A reply built without the reply constructor still reaches a waiting sender.
    if (message.m_nId == 0x402) return std::make_unique<CMessage>(0x403, message.m_From);
    return nullptr;
  });
  StartAndInit();
  FromModule(kPartner, 0x400, 1, 9, kPartner);
  FromModule(kPartner, 0x402, 1, 9, CModuleAddress());
  FromModule(kPartner, 0x404, 1, 9, CModuleAddress());
  FromModule(kPartner, 0x405, 0, 9, CModuleAddress());
  ASSERT_TRUE(Settle());
  for (uint16_t nId : {0x401, 0x403, 0x404}) {
    SCOPED_TRACE(nId);
    auto sent = m_kernel.ItemsWithId(nId);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from, kSelf);
    EXPECT_EQ(sent[0].to, kPartner);
    EXPECT_EQ(sent[0].replyTo, kPartner);
    EXPECT_EQ(sent[0].nInnerId, 9);
    EXPECT_EQ(sent[0].bWantsReply, 1u);
    EXPECT_EQ(sent[0].bNoAnswer, nId == 0x404 ? 1u : 0u);
  }
  EXPECT_EQ(m_kernel.Count(0x405), 0u);
}

}  // namespace
