// The appliance library's stand-in as the connector relies on it: callbacks only inside the
// pump on the pumping thread, the queue notice from a thread of its own and nothing after
// teardown; the connector's set-up and connect calls in order; record readers that never pass
// a record's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ApplianceTestSupport.h"
#include "decoders/appliance/QXRecord.h"

namespace {

using namespace appliancetest;

// What the test's own notices saw.
struct SProbe {
  // Guards the other members, since QueueNotice writes from a thread of its own while the test
  // thread reads. The counter is atomic as well, so it can be polled without the lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Raised after queueThread is written, under the same lock, so a test that has seen a count
  // above 0 and then takes the lock reads a valid thread id.
  std::atomic<int> nQueueNotices{0};
  std::thread::id queueThread;
  std::thread::id pumpThread;
  // Set by the test just before it calls the pump and cleared right after, so a callback at
  // another moment counts as outside.
  bool bInsidePump = false;
  int nOutsidePump = 0;

  void Call(const std::string& strWhat) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(strWhat);
    // Both conditions must hold for a good call: the flag alone would miss a callback that runs on
    // another thread while the pump is busy.
    if (!bInsidePump || std::this_thread::get_id() != pumpThread) ++nOutsidePump;
  }
};

// The notices are plain functions that ignore their context argument, so they find the probe here.
// It points at a local of the test and must be set before a notice can run.
SProbe* g_pProbe = nullptr;

void QueueNotice(qx::Handle, void*) {
  std::lock_guard<std::mutex> lock(g_pProbe->mutex);
  g_pProbe->queueThread = std::this_thread::get_id();
  ++g_pProbe->nQueueNotices;
}
void ConnectNotice(qx::Handle, uint32_t nConnected, void*) { g_pProbe->Call("connect " + std::to_string(nConnected)); }
void StateNotice(qx::Handle, uint32_t nState, void*) { g_pProbe->Call("state " + std::to_string(nState)); }
void PassingNotice(qx::Handle, uint32_t nKind, const uint8_t*, uint32_t, uint32_t nCount, void*) {
  g_pProbe->Call("passings " + std::to_string(nKind) + " " + std::to_string(nCount));
}

// Polls every 2 ms for up to 20 seconds. The condition runs without the probe's lock, so it should
// read only atomics or take the lock itself.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ApplianceStandIn, CallbacksRunOnlyInThePumpAndTheQueueNoticeOnItsOwnThreadUntilTeardown) {
  SProbe probe;
  g_pProbe = &probe;
  qxstandin::Reset();
  CQXFakeAppliance fake(kHost);
  fake.AddPassing({kApplianceNow - 1000, 0, 0, 11, 4711});
  const CQuorixSDK& lib = GetQuorixStandIn();

  const qx::Handle hLibrary = lib.wqz_sdk_alloc("test", nullptr);
  ASSERT_NE(hLibrary, 0u);
  lib.wqz_sdk_notify_messagequeue(hLibrary, &QueueNotice);
  const qx::Handle hAppliance = lib.qx_handle_alloc(hLibrary, nullptr);
  lib.qx_notify_connect(hAppliance, &ConnectNotice);
  lib.qx_notify_connectionstate(hAppliance, &StateNotice);
  lib.qx_connect(hAppliance, kHost, "qxadmin", "qxadmin", 1);
  // The second argument is the time from which passings are resent; with 0, the passing added
  // before the connect falls within the range.
  const qx::Handle hEvents = lib.qx_eventdata_handle_alloc_live_with_resend(hAppliance, 0, nullptr);
  lib.qx_notify_passing(hEvents, &PassingNotice);
  lib.qx_eventdata_subscribe(hEvents, qx::kEventPassings, 50000, 1);
  fake.AddPassing({kApplianceNow, 0, 0, 11, 4712});

  // Callbacks wait; the queue notice says so from another thread; nothing has run.
  ASSERT_TRUE(WaitFor([&] { return probe.nQueueNotices.load() > 0; }));
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_NE(probe.queueThread, std::this_thread::get_id());
    EXPECT_TRUE(probe.calls.empty());
  }
  {
    // The lock is released again before the pump runs, because Call takes the same non-recursive
    // mutex on this thread and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.pumpThread = std::this_thread::get_id();
    probe.bInsidePump = true;
  }
  lib.wqz_sdk_messagequeue_process(hLibrary, 0, 0, 0);
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.bInsidePump = false;
    // One pump delivers everything that waited, in order: the state, the connect, then 4711 from
    // before the connect as kind 0 and 4712, added after the subscription, as kind 1, each in a
    // batch of one.
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"state 5", "connect 1", "passings 0 1", "passings 1 1"}));
    EXPECT_EQ(probe.nOutsidePump, 0);
  }

  // After teardown nothing more arrives, not even what was waiting.
  fake.AddPassing({kApplianceNow + 1000, 0, 0, 11, 4713});
  lib.wqz_sdk_dealloc(hLibrary);
  // Read only after the dealloc, so a notice for 4713 that came before it does not count; from
  // here the number must stand still.
  const int nNotices = probe.nQueueNotices.load();
  fake.AddPassing({kApplianceNow + 2000, 0, 0, 11, 4714});
  lib.wqz_sdk_messagequeue_process(hLibrary, 0, 0, 0);
  // A late notice would come from another thread, so its absence shows only after some time has
  // passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe.nQueueNotices.load(), nNotices);
  EXPECT_EQ(probe.calls.size(), 4u);
  EXPECT_EQ(qxstandin::CountLibraries(), 0u);
  EXPECT_EQ(lib.qx_get_connectionstate(hAppliance), 0u);
  g_pProbe = nullptr;
}

// Searching backwards from position 0 matches only at the start of a line. An empty prefix
// therefore returns every line.
std::vector<std::string> Prefixed(const std::vector<std::string>& lines, const std::string& strPrefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(strPrefix, 0) == 0) out.push_back(line);
  return out;
}

// Each case expects a leading part of the full call order. The failing call is itself logged:
// without an appliance handle that is four calls, up to and including qx_handle_alloc. Only
// handles that were obtained are freed afterwards.
TEST(ApplianceStandIn, ConnectorSetUpStopsSilentlyAtAMissingHandle) {
  const std::vector<std::string> kFull = {
      "wqz_sdk_alloc  ",           "wqz_sdk_notify_messagequeue", "wqz_sdk_notify_appliance",
      "qx_handle_alloc",           "qx_notify_connect",           "qx_notify_connectionstate",
      "qx_notify_decoder",         "qx_notify_loop",              "qx_notify_systemsetup",
      "qx_objectdata_subscribe 0", "qx_objectdata_subscribe 2"};
  struct {
    const char* name;
    void (*fail)();
    // Also marks success: only a case that reaches the full length has an appliance and logs a
    // connect.
    size_t nCalls;
    std::vector<std::string> teardown;
  } cases[] = {
      {"all handles", [] {}, kFull.size(), {"qx_eventdata_handle_dealloc", "qx_handle_dealloc", "wqz_sdk_dealloc"}},
      {"no library handle", &qxstandin::FailNextLibraryAlloc, 1, {}},
      {"no appliance handle", &qxstandin::FailNextApplianceAlloc, 4, {"wqz_sdk_dealloc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Lives in an inner block so that its destructor runs, and logs the teardown, before the log
      // is read below it.
      CConnectorHarness harness;
      // Armed before Start, which makes the allocations.
      c.fail();
      harness.Start();
      const std::vector<std::string> log = qxstandin::TakeCallLog();
      EXPECT_EQ(log, std::vector<std::string>(kFull.begin(), kFull.begin() + static_cast<ptrdiff_t>(c.nCalls)));
      EXPECT_EQ(harness.Connector().HasAppliance(), c.nCalls == kFull.size());
      EXPECT_TRUE(harness.m_owner.m_log.empty());
      // A connect without an appliance handle does nothing with the library.
      harness.Connect();
      EXPECT_TRUE(Prefixed(qxstandin::TakeCallLog(), "qx_connect").size() == (c.nCalls == kFull.size() ? 1u : 0u));
    }
    // The earlier take emptied the log, so only the destructor's calls are left. Event data is
    // freed first, then the appliance, then the library.
    EXPECT_EQ(Prefixed(qxstandin::TakeCallLog(), ""), c.teardown);
    EXPECT_EQ(qxstandin::CountLibraries(), 0u);
  }
}

// The start time is in microseconds: 86,400 seconds times 1,000,000 gives the 86400000000
// subtracted from the appliance's time.
TEST(ApplianceStandIn, ConnectStartsEventDataOneDayBeforeTheAppliancesTimeWithFourSubscriptions) {
  CConnectorHarness harness;
  harness.Start();
  // Drops the set-up calls, so the next comparison begins at qx_connect.
  qxstandin::TakeCallLog();
  harness.Connect();
  EXPECT_EQ(qxstandin::TakeCallLog(),
            (std::vector<std::string>{"qx_connect 10.20.0.5 qxadmin 1",
                                      "qx_eventdata_handle_alloc_live_with_resend " +
                                          std::to_string(kApplianceNow - 86400000000LL),
                                      "qx_notify_decoderstatus", "qx_notify_auxevent", "qx_notify_passing",
                                      "qx_eventdata_subscribe 2 0 0", "qx_eventdata_subscribe 4 50000 1",
                                      "qx_eventdata_subscribe 0 50000 1", "qx_eventdata_subscribe 12 50000 1"}));
  EXPECT_TRUE(harness.Connector().IsConnected());

  // A second connect notice frees the first event data before it takes new.
  harness.Connect();
  const std::vector<std::string> again = qxstandin::TakeCallLog();
  // Stops the test before the indexed reads below; index 0 is the qx_connect call.
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(again[1], "qx_eventdata_handle_dealloc");
  EXPECT_EQ(again[2].rfind("qx_eventdata_handle_alloc_live_with_resend", 0), 0u);

  // The disconnect frees it again, and empties what was kept.
  harness.m_fake.AddPassing({kApplianceNow - 5, 0, 0, 11, 4711, 1 << 10});
  // Pumped on its own, so the passing is delivered before the disconnect is even sent.
  harness.Pump();
  harness.m_fake.SendState(qx::kStateDisconnected);
  harness.Pump();
  EXPECT_EQ(Prefixed(qxstandin::TakeCallLog(), "qx_eventdata"),
            (std::vector<std::string>{"qx_eventdata_handle_dealloc"}));
  EXPECT_FALSE(harness.Connector().IsConnected());
  EXPECT_EQ(harness.Connector().GetStoredPassings().GetCount(), 0);
  EXPECT_FALSE(harness.Connector().IsInitialLoaded());
}

TEST(ApplianceStandIn, TheQueueNoticePostsOnePumpWhileOneIsPending) {
  CConnectorHarness harness;
  harness.Start();
  harness.m_fake.SetLoops({Loop(11, "Finish")});
  harness.Connect();
  // Nothing waits; a notice still on its way has arrived, and the pump clears its mark.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  harness.Connector().ProcessQueue();
  // The connect may have posted pumps already, so the test counts from here instead of from zero.
  const int nBefore = harness.m_owner.m_nPumps.load();
  // Many callbacks while the pump message waits: still one pump.
  for (int i = 0; i < 20; ++i) harness.m_fake.SendStatus({11, 2, 120, 10});
  ASSERT_TRUE(WaitFor([&] { return harness.m_owner.m_nPumps.load() > nBefore; }));
  // The wait above ends at the first pump; this pause gives a wrong second one time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(harness.m_owner.m_nPumps.load(), nBefore + 1);
  // The pump clears the mark, so what arrives next is announced again.
  harness.Connector().ProcessQueue();
  harness.m_fake.SendStatus({11, 2, 120, 10});
  ASSERT_TRUE(WaitFor([&] { return harness.m_owner.m_nPumps.load() == nBefore + 2; }));
}

// The record has 11 bytes, offsets 0 to 10, read low byte first. A read that needs even one byte
// more yields 0, not a partial value: four bytes from offset 8 would need offset 11.
TEST(ApplianceRecord, ReadsNeverPassTheRecordsEnd) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 'c'};
  const CQXRecord record(bytes, sizeof bytes);
  struct {
    const char* name;
    // Wide enough for all the readers; signed results are widened through int64_t first, so a sign
    // would be kept.
    uint64_t nGot;
    uint64_t nWant;
  } cases[] = {
      {"u32 inside", record.UInt32(4), 0x08070605u},
      {"u32 across the end", record.UInt32(8), 0},
      {"i64 whole", static_cast<uint64_t>(record.Int64(0)), 0x0807060504030201ull},
      {"i64 across the end", static_cast<uint64_t>(record.Int64(4)), 0},
      {"u16 at the end", record.UInt16(9), 0x6362},
      {"byte past the end", record.Byte(11), 0},
      {"offset far beyond", record.UInt32(0xFFFFFFF0u), 0},
      {"signed 16 bits", static_cast<uint64_t>(static_cast<int64_t>(CQXRecord(bytes + 8, 2).Int16(0))), 0x6261},
  };
  for (const auto& c : cases) EXPECT_EQ(c.nGot, c.nWant) << c.name;
  // A text without its NUL ends with the record; one beyond it is empty.
  EXPECT_EQ(record.Text(8), "abc");
  EXPECT_EQ(record.Text(11), "");
  EXPECT_EQ(CQXRecord(qx::SRecord()).UInt32(0), 0u);
  const uint8_t negative[] = {0x18, 0xFC};  // -1000
  // The bytes form 0xFC18, which is 64536 unsigned and, less 65536, -1000. The 16-bit case in the
  // table is positive and could not show a lost sign.
  EXPECT_EQ(CQXRecord(negative, 2).Int16(0), -1000);
}

}  // namespace
