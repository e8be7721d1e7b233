/*
 * Exercises the hot key table: modules claim key codes by message, and a press of a claimed key is
 * posted as a message to its owner. Tests register claims by handing messages straight to the
 * table, press keys through OnKey or the static HookKeyEvent, then drain the queue the table posts
 * to. HookKeyEvent reaches a table only between its Install and its removal or deletion. Both
 * clocks are replaced by settable values, so the repeat limit is tested without waiting.
 */
#include "kernel/HotKeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/MessageIds.h"
#include "kernel/NGSMessageQueue.h"
#include "platform/Clock.h"

namespace {

// The fake clocks count microseconds, so one millisecond is 1000 units.
constexpr int64_t kMs = 1000;
constexpr uint16_t kF4 = 115;
constexpr uint16_t kF5 = 116;

// Atomic because the last test presses keys from a second thread while these globals stand in for
// the clocks.
std::atomic<int64_t> g_monotonic{0};
std::atomic<int64_t> g_wall{0};
int64_t FakeMonotonic() { return g_monotonic.load(); }
int64_t FakeWall() { return g_wall.load(); }

const CModuleAddress kModuleA(4, 10, 0x1234);
const CModuleAddress kModuleB(5, 10, 0x1234);

struct Pressed {
  CModuleAddress to;
  int64_t nTime;
  uint32_t nKeyCode;
};

class HotKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_monotonic = 500000 * kMs;
    g_wall = 1700000000000 * kMs;
    platform::SetMonotonicClockForTest(FakeMonotonic);
    platform::SetWallClockForTest(FakeWall);
  }
  void TearDown() override {
    platform::SetMonotonicClockForTest(nullptr);
    platform::SetWallClockForTest(nullptr);
  }

  // The payload order is the claim flag (1 claims, 0 releases), then the key code. The owner is
  // taken from the message's source, not from the payload.
  void Register(const CModuleAddress& from, bool bClaim, uint32_t nKeyCode) {
    CMessage message(MSG_HOTKEY_REGISTER, CModuleAddress(0, 0, 0));
    message.SetSource(from);
    message.WriteUInt(bClaim ? 1 : 0).WriteInt(static_cast<int32_t>(nKeyCode));
    m_hooks.OnHotKeyMessage(message);
  }

  // Get(false) does not wait, so the loop ends at the first null. Draining also empties the queue,
  // so a later count covers only presses made since.
  std::vector<Pressed> Drain() {
    std::vector<Pressed> presses;
    while (std::unique_ptr<CMessage> p = m_kernel.Get(false)) {
      EXPECT_EQ(MSG_HOTKEY_PRESSED, p->m_nId);
      EXPECT_EQ(CModuleAddress(0, 0, 0), p->m_From);
      const int64_t nTime = p->GetInt64();
      presses.push_back(Pressed{p->m_To, nTime, static_cast<uint32_t>(p->GetInt())});
    }
    return presses;
  }

  // Declared before the table, which holds a pointer to it, so the queue is destroyed after the
  // table.
  CNGSMessageQueue m_kernel;
  CKernelHooks m_hooks{&m_kernel};
};

TEST_F(HotKeysTest, KeyCodeCarriesCtrlAndAltAboveTheVirtualKey) {
  struct Case {
    bool bCtrl, bAlt;
    uint32_t nExpected;
  };
  // 0x74 is 116, the same key as kF5. Ctrl adds 0x10000 and Alt adds 0x20000, so both together
  // give 0x30074.
  for (const Case& c : {Case{false, false, 0x00074}, Case{true, false, 0x10074}, Case{false, true, 0x20074},
                        Case{true, true, 0x30074}}) {
    EXPECT_EQ(c.nExpected, CKernelHooks::MakeKeyCode(0x74, c.bCtrl, c.bAlt));
  }
}

TEST_F(HotKeysTest, PressOfAClaimedKeyReachesItsOwnerWithTimeAndCode) {
  const uint32_t nCtrlF5 = CKernelHooks::MakeKeyCode(kF5, true, false);
  Register(kModuleA, true, nCtrlF5);

  m_hooks.OnKey(kF5, true, false);
  m_hooks.OnKey(kF5, false, false);  // F5 without Ctrl is another key, unclaimed
  std::vector<Pressed> presses = Drain();
  ASSERT_EQ(1u, presses.size());
  EXPECT_EQ(kModuleA, presses[0].to);
  EXPECT_EQ(nCtrlF5, presses[0].nKeyCode);
  EXPECT_EQ(g_wall.load(), presses[0].nTime);  // no product record: the wall clock
}

TEST_F(HotKeysTest, FirstClaimHoldsAndOnlyItsOwnerCanReleaseIt) {
  const uint32_t nKey = CKernelHooks::MakeKeyCode(kF5, false, true);
  Register(kModuleA, true, nKey);
  Register(kModuleB, true, nKey);
  CKeyClient client;
  ASSERT_TRUE(m_hooks.FindClient(nKey, client));
  EXPECT_EQ(kModuleA, client.GetAddress());

  // Another module, and the same module id on another computer, cannot take it away.
  Register(kModuleB, false, nKey);
  Register(CModuleAddress(4, 10, 0x9999), false, nKey);
  ASSERT_TRUE(m_hooks.FindClient(nKey, client));
  EXPECT_EQ(kModuleA, client.GetAddress());

  Register(kModuleA, false, nKey);
  EXPECT_FALSE(m_hooks.FindClient(nKey, client));
  // The press after the release must leave the queue empty, which shows that delivery stops along
  // with the lookup.
  m_hooks.OnKey(kF5, false, true);
  EXPECT_TRUE(Drain().empty());

  // Free again: the next claim wins.
  Register(kModuleB, true, nKey);
  ASSERT_TRUE(m_hooks.FindClient(nKey, client));
  EXPECT_EQ(kModuleB, client.GetAddress());
}

TEST_F(HotKeysTest, ShortRegisterMessageChangesNothing) {
  CMessage message(MSG_HOTKEY_REGISTER, CModuleAddress(0, 0, 0));
  message.SetSource(kModuleA);
  message.WriteUInt(1);  // key code missing
  m_hooks.OnHotKeyMessage(message);
  CKeyClient client;
  // Key code 0 is where a claim would land if the missing field were read as zero.
  EXPECT_FALSE(m_hooks.FindClient(0, client));
}

TEST_F(HotKeysTest, AutoRepeatIsReportedAtMostEveryTenthOfASecond) {
  Register(kModuleA, true, kF5);
  Register(kModuleA, true, CKernelHooks::MakeKeyCode(kF5, true, false));
  const int64_t nStart = g_monotonic.load();
  struct Step {
    int64_t nAfterMs;
    bool bCtrl;
    bool bReported;
  };
  // The interval runs from the last reported press, not from the last press: 100 is reported
  // although 99 came just 1 ms earlier, because the last report was at 0. At 140 plain F5 is
  // reported only 40 ms after its own last report, since Ctrl+F5 came between; 150 is then a
  // repeat after 10 ms.
  const Step steps[] = {
      {0, false, true},   {30, false, false}, {60, false, false}, {99, false, false},
      {100, false, true}, {130, true, true},  // another key is not a repeat of the last
      {140, false, true},                     // nor is the first key after it
      {150, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.nAfterMs);
    // Set from the start rather than advanced, so the step times are absolute and don't add up.
    g_monotonic = nStart + step.nAfterMs * kMs;
    m_hooks.OnKey(kF5, step.bCtrl, false);
    EXPECT_EQ(step.bReported ? 1u : 0u, Drain().size());
  }
}

TEST_F(HotKeysTest, StepOfTheProgramClockDoesNotMuteAKey) {
  Register(kModuleA, true, kF5);
  m_hooks.OnKey(kF5, false, false);
  ASSERT_EQ(1u, Drain().size());
  g_wall = g_wall - 3600000 * kMs;  // the clock is set back an hour
  // 200 ms is past the 100 ms repeat limit. Measured on the wall clock, the elapsed time would be
  // negative and the key would stay mute for about an hour.
  g_monotonic = g_monotonic + 200 * kMs;
  m_hooks.OnKey(kF5, false, false);
  EXPECT_EQ(1u, Drain().size());
}

TEST_F(HotKeysTest, HookSwallowsCtrlF4AndReportsPressesToTheInstalledTable) {
  Register(kModuleA, true, kF4);
  // Not installed: presses go nowhere, Ctrl+F4 is swallowed all the same.
  EXPECT_TRUE(CKernelHooks::HookKeyEvent(true, kF4, true, false));
  EXPECT_FALSE(CKernelHooks::HookKeyEvent(true, kF4, false, false));
  EXPECT_TRUE(Drain().empty());

  ASSERT_TRUE(m_hooks.Install());
  EXPECT_FALSE(CKernelHooks::HookKeyEvent(false, kF4, false, false));  // a release
  EXPECT_TRUE(Drain().empty());
  // The monotonic clock has not moved since the same key was pressed before Install, so this
  // report also shows that the earlier press did not start a repeat interval.
  EXPECT_FALSE(CKernelHooks::HookKeyEvent(true, kF4, false, false));
  EXPECT_EQ(1u, Drain().size());
  // The return value depends on Ctrl and F4, not on a claim: Alt makes this a different, unclaimed
  // key code, yet it is swallowed.
  EXPECT_TRUE(CKernelHooks::HookKeyEvent(true, kF4, true, true));  // Ctrl+Alt+F4, unclaimed

  m_hooks.Remove();
  // Moves past the repeat limit, so an empty queue can only come from the removal.
  g_monotonic = g_monotonic + 200 * kMs;
  CKernelHooks::HookKeyEvent(true, kF4, false, false);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(HotKeysTest, TablesRemovedAndDeletedWhileKeysArriveOnAnotherThreadAreNeverUsed) {
  std::atomic<bool> bStop{false};
  std::atomic<int> nPresses{0};
  std::thread keyboard([&] {
    while (!bStop.load()) {
      CKernelHooks::HookKeyEvent(true, kF5, false, false);
      ++nPresses;
    }
  });
  // On a loaded machine the keyboard may not run before the tables are all gone.
  while (nPresses.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    auto pHooks = std::make_unique<CKernelHooks>(&m_kernel);
    CMessage claim(MSG_HOTKEY_REGISTER, CModuleAddress(0, 0, 0));
    claim.SetSource(kModuleA);
    claim.WriteUInt(1).WriteInt(kF5);
    pHooks->OnHotKeyMessage(claim);
    // Must succeed on every round, so deleting the previous table has to free the installed place.
    ASSERT_TRUE(pHooks->Install());
    // Give the keyboard a chance to find this table before it goes.
    if (i % 16 == 0) std::this_thread::yield();
    // Deleted while still installed, with no call to Remove: the destructor itself has to withdraw
    // the table before the keyboard thread can use it again.
    pHooks.reset();
  }
  bStop = true;
  // Joined before the drain, so no press can be added while the queue is being read.
  keyboard.join();
  EXPECT_GT(nPresses.load(), 0);
  // How many presses met an installed table depends on thread timing, so only the addressee is
  // checked, not the count.
  for (const Pressed& p : Drain()) EXPECT_EQ(kModuleA, p.to);
}

}  // namespace
