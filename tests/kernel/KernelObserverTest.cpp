/*
 * Checks how CKernelObserver turns host messages into calls of its virtual operations, and how
 * Post hands it a message from another thread. A recording subclass turns each dispatched call and
 * its arguments into one line of text, so a test builds a message by hand, dispatches it and
 * compares strings. The fields have to be written in the order and width in which the observer
 * reads them for that id. Dispatching happens on the test's own thread; only the last test brings
 * in a second one.
 */
#include "kernel/KernelObserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/KernelInfo.h"
#include "kernel/MessageIds.h"

namespace {

// Records each operation as one line of text.
class CRecordingObserver : public CKernelObserver {
 public:
  // Runs on the thread that called Post, so it stays away from m_calls, a plain vector without a
  // lock, and counts in an atomic instead.
  void OnMessagePosted() override {
    ++m_nPosted;
    m_lastPoster = std::this_thread::get_id();
  }
  void OnKernelReady(int64_t nComputerId) override { Note("ready " + std::to_string(nComputerId)); }
  void OnPumpModule(uint16_t nModuleId) override { Note("pump " + std::to_string(nModuleId)); }
  void OnConnected(uint8_t nProductId, uint32_t nRole, const std::string& strHost, int64_t nComputerId,
                   uint32_t nAddress, uint32_t nProcessId) override {
    Note("connected " + Peer(nProductId, nRole, strHost, nComputerId, nAddress, nProcessId));
  }
  void OnConnectionFailed(uint32_t nAddress) override { Note("failed " + std::to_string(nAddress)); }
  void OnDisconnected(uint8_t nProductId, uint32_t nRole, const std::string& strHost, int64_t nComputerId,
                      uint32_t nAddress, uint32_t nProcessId) override {
    Note("disconnected " + Peer(nProductId, nRole, strHost, nComputerId, nAddress, nProcessId));
  }
  void OnModuleInitialised(uint16_t nModuleId) override { Note("initialised " + std::to_string(nModuleId)); }
  void OnQuit() override { Note("quit"); }
  void OnVersionMismatch(uint32_t nAddress, uint32_t nVersion) override {
    Note("mismatch " + std::to_string(nAddress) + " " + std::to_string(nVersion));
  }
  void OnKernelInfo(const CKernelInfo& info) override {
    Note("info " + info.m_strHostName + " " + std::to_string(info.m_nPort));
  }
  void OnLanguageChanged(int32_t nId) override { Note("language " + std::to_string(nId)); }

  std::vector<std::string> m_calls;
  std::atomic<int> m_nPosted{0};
  // Not atomic, so it may be read only after the posting thread has been joined.
  std::thread::id m_lastPoster;

 private:
  // Connecting and disconnecting carry the same six values, so their lines differ only in the
  // first word. std::to_string prints the uint8_t product id as a number, where a stream would
  // print it as a character.
  static std::string Peer(uint8_t nProductId, uint32_t nRole, const std::string& strHost, int64_t nComputerId,
                          uint32_t nAddress, uint32_t nProcessId) {
    return std::to_string(nProductId) + " " + std::to_string(nRole) + " " + strHost + " " +
           std::to_string(nComputerId) + " " + std::to_string(nAddress) + " " + std::to_string(nProcessId);
  }
  void Note(const std::string& s) { m_calls.push_back(s); }
};

// Writes the six peer values in the parameter order of OnConnected, for both peer messages. In the
// expected lines the computer id 0x0A0B appears as 2571 and the address 0x0100007F as 16777343.
std::unique_ptr<CMessage> Peer(uint16_t nId) {
  std::unique_ptr<CMessage> p = CreateHostMessage(nId);
  p->WriteByte(23).WriteInt(1).WriteString("timing-2").WriteInt64(0x0A0B).WriteInt(0x0100007F).WriteInt(4242);
  return p;
}

TEST(KernelObserverTest, EachHostMessageCallsItsOperationWithItsValues) {
  struct Case {
    std::unique_ptr<CMessage> pMessage;
    std::string strCall;
  };
  std::vector<Case> cases;
  auto Add = [&cases](std::unique_ptr<CMessage> p, const std::string& strCall) {
    cases.push_back(Case{std::move(p), strCall});
  };
  {
    auto p = CreateHostMessage(MSG_HOST_KERNEL_READY);
    p->WriteInt64(-77);
    Add(std::move(p), "ready -77");
  }
  {
    auto p = CreateHostMessage(MSG_HOST_SERVER_INFO);
    CKernelInfo info(5);
    info.m_strHostName = "results-pc";
    info.m_nPort = 51742;
    // Only the host name and the port show up in the expected line, so the other fields of info
    // are not compared.
    info.Serialize(*p, false);
    Add(std::move(p), "info results-pc 51742");
  }
  {
    auto p = CreateHostMessage(MSG_HOST_PUMP_MODULE);
    p->WriteUShort(3);
    Add(std::move(p), "pump 3");
  }
  Add(Peer(MSG_HOST_PEER_CONNECTED), "connected 23 1 timing-2 2571 16777343 4242");
  Add(Peer(MSG_HOST_PEER_DISCONNECTED), "disconnected 23 1 timing-2 2571 16777343 4242");
  {
    auto p = CreateHostMessage(MSG_HOST_CONNECT_FAILED);
    p->WriteInt(0x0200007F).WriteUInt(51742);  // the port is not passed on
    Add(std::move(p), "failed 33554559");
  }
  {
    auto p = CreateHostMessage(MSG_HOST_MODULE_INITIALISED);
    p->WriteUShort(5);
    Add(std::move(p), "initialised 5");
  }
  Add(CreateHostMessage(MSG_HOST_QUIT), "quit");
  {
    auto p = CreateHostMessage(MSG_HOST_VERSION_MISMATCH);
    p->WriteInt(0x0300007F).WriteInt(0x04010000);
    Add(std::move(p), "mismatch 50331775 67174400");
  }
  {
    auto p = CreateHostMessage(MSG_HOST_LANGUAGE_CHANGED);
    p->WriteInt(7);
    Add(std::move(p), "language 7");
  }

  CRecordingObserver observer;
  for (Case& c : cases) {
    SCOPED_TRACE(c.strCall);
    // With an empty list before each message, the comparison below also catches a message that
    // calls two operations.
    observer.m_calls.clear();
    EXPECT_EQ(0, observer.DispatchObserverMessage(*c.pMessage));
    EXPECT_EQ(std::vector<std::string>{c.strCall}, observer.m_calls);
  }
}

TEST(KernelObserverTest, UnknownIdsGiveTheDebugLineAndCallNothing) {
  CRecordingObserver observer;
  auto p = CreateHostMessage(MSG_HOST_CLOCK_SYNCED);
  p->WriteInt(1234);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, observer.DispatchObserverMessage(*p));
  const std::string strErr = testing::internal::GetCapturedStderr();
  // The line gives the message id in eight hex digits, then the source and destination modules.
  // Both modules are 0 here because the message was given no other addresses.
  EXPECT_EQ("Message 0x00000006 not implemented (0x0000 -> 0x0000)!\r\n", strErr);
  EXPECT_TRUE(observer.m_calls.empty());
}

TEST(KernelObserverTest, ShortPayloadReachesNoOperation) {
  CRecordingObserver observer;
  for (uint16_t nId : {MSG_HOST_KERNEL_READY, MSG_HOST_PEER_CONNECTED, MSG_HOST_VERSION_MISMATCH,
                       MSG_HOST_SERVER_INFO}) {
    auto p = CreateHostMessage(nId);
    // Two bytes are too few for each of these ids. MSG_HOST_KERNEL_READY needs eight for its
    // computer id, while MSG_HOST_PEER_CONNECTED can still read its one-byte product id and runs
    // out at the role, so a partly read message must not reach its operation either.
    p->WriteUShort(1);
    testing::internal::CaptureStderr();
    observer.DispatchObserverMessage(*p);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("short")) << nId;
  }
  EXPECT_TRUE(observer.m_calls.empty());
}

TEST(KernelObserverTest, PostQueuesAndTellsThePostingThread) {
  CRecordingObserver observer;
  std::thread::id poster;
  // The join makes the poster's writes visible here and guarantees that Post has returned before
  // the checks.
  std::thread([&] {
    poster = std::this_thread::get_id();
    observer.Post(CreateHostMessage(MSG_HOST_QUIT));
  }).join();
  EXPECT_EQ(1, observer.m_nPosted.load());
  EXPECT_EQ(poster, observer.m_lastPoster);
  std::unique_ptr<CMessage> p = observer.Get(false);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(MSG_HOST_QUIT, p->m_nId);
  EXPECT_EQ(CModuleAddress(0, 0, 0), p->m_To);
}

}  // namespace
