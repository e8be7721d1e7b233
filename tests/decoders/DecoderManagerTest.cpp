// The Decoder Manager in a container of its own, whose kernel queue keeps everything it sends:
// subscription and who may ask what, the requests it answers itself, datagrams, the duties on
// a clock that never steps, and Devices.dat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "DecoderHostStub.h"
#include "DecoderManagerSupport.h"
#include "decoders/manager/DevicesFile.h"
#include "decoders/manager/RepeatedLines.h"
#include "decoders/state/DecoderList.h"
#include "foundation/TimeText.h"
#include "kernel/ClientList.h"
#include "kernel/ModuleContainer.h"
#include "model/StoredPassings.h"
#include "platform/AtomicFile.h"

namespace {

using namespace dmtestsupport;
using kerneltest::CTempFolder;
using kerneltest::SSeen;
namespace fs = std::filesystem;

constexpr uint32_t kProcess = 5150;
constexpr int64_t kComputer = 0x0000112233445566;
const CModuleAddress kSelf(3, kProcess, kComputer);
const CModuleAddress kClientA(5, kProcess, kComputer);
const CModuleAddress kClientB(7, 6000, kComputer);
const CModuleAddress kOwnDataManager(4, kProcess, kComputer);
const CModuleAddress kOtherDataManager(4, 6000, kComputer);
const CModuleAddress kKernel(0, 0, 0);
constexpr uint32_t kDecoder = 0x00000A01;

// The manager with counted duties.
class CCountingManager : public CTestDecoderManager {
 public:
  using CTestDecoderManager::CTestDecoderManager;
  void PollPorts() override {
    ++nPolls;
    CTestDecoderManager::PollPorts();
  }
  void SaveDevices() override {
    ++nSaves;
    CTestDecoderManager::SaveDevices();
  }
  std::atomic<int> nPolls{0};
  std::atomic<int> nSaves{0};
};

// The manager in a container whose kernel queue captures what it sends.
class CManagerContainer {
 public:
  explicit CManagerContainer(const CTempFolder& folder, SDecoderManagerSetup setup)
      : m_container(3, kProcess, kComputer, &m_kernel, nullptr) {
    m_container.SetDataFolder(folder.DataFolder());
    m_container.SetDescriptor(CModuleDescriptor(3, "Decoder Manager", 0, [this, setup] {
      auto* p = new CCountingManager(setup);
      m_pModule = p;
      return static_cast<CBaseModule*>(p);
    }));
  }

  CCountingManager* Start() {
    auto pStart = std::make_unique<CMessage>(MSG_START_MODULE, kSelf);
    pStart->SetSource(kKernel);
    m_container.Post(std::move(pStart));
    if (!m_kernel.WaitForId(MSG_MODULE_STATE)) return nullptr;
    auto pInit = std::make_unique<CMessage>(MSG_MODULE_INIT, kSelf);
    pInit->SetSource(kKernel);
    m_container.Serialize(*pInit, false);
    m_container.Post(std::move(pInit));
    if (!m_kernel.WaitForId(MSG_MODULE_INITIALISED)) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(m_pModule.load() && m_pModule.load()->m_bStarted) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_pModule.load() && m_pModule.load()->m_bStarted ? m_pModule.load() : nullptr;
  }
  // A message from that module; handled on the module's thread in order.
  void Send(const CModuleAddress& from, std::unique_ptr<CMessage> p) {
    p->SetSource(from);
    m_container.Post(std::move(p));
  }
  // A tick of the timer service. The container lets a tick through only once the module
  // handled the one before, so tests settle after each.
  void Tick() {
    auto p = std::make_unique<CMessage>(MSG_TIMER_TICK, kSelf);
    Send(kKernel, std::move(p));
  }
  // Waits until everything sent before was handled.
  void Settle() { m_pModule.load()->Run([] {}); }

  kerneltest::CCaptureQueue& Kernel() { return m_kernel; }
  std::vector<SSeen> SentTo(const CModuleAddress& to, uint16_t nId) {
    std::vector<SSeen> out;
    for (const SSeen& s : m_kernel.ItemsWithId(nId))
      if (s.to == to) out.push_back(s);
    return out;
  }
  size_t Logged(const std::string& strLabel) {
    size_t n = 0;
    for (const SSeen& s : m_kernel.ItemsWithId(MSG_LOG_ITEM)) n += s.strLabel == strLabel;
    return n;
  }

 private:
  kerneltest::CCaptureQueue m_kernel;  // outlives the container, which posts to it
  std::atomic<CCountingManager*> m_pModule{nullptr};
  CModuleContainer m_container;
};

std::unique_ptr<CMessage> Message(uint16_t nId, std::initializer_list<uint32_t> values = {}) {
  auto p = std::make_unique<CMessage>(nId, kSelf);
  for (uint32_t v : values) p->WriteUInt(v);
  return p;
}

std::unique_ptr<CMessage> Payload(const SSeen& seen) {
  auto p = std::make_unique<CMessage>(seen.nId, 0, 0, 0);
  if (!seen.payload.empty()) p->WriteBytes(seen.payload.data(), static_cast<uint32_t>(seen.payload.size()));
  p->Rewind();
  return p;
}

class DecoderManagerTest : public ::testing::Test {
 protected:
  DecoderManagerTest() {
    WriteManagerSettings(folder.Path());
    setup = TestSetup(folder);
    setup.pClock = pClock;
    setup.monotonicMicros = [this] { return nMonotonic.load(); };
    setup.nowSeconds = [] { return 1'700'000'000u; };
  }
  CCountingManager& Start() {
    pContainer = std::make_unique<CManagerContainer>(folder, setup);
    pManager = pContainer->Start();
    if (!pManager) throw std::runtime_error("the manager did not start");
    return *pManager;
  }
  void Subscribe(const CModuleAddress& from, uint32_t nVersion = CDecoderManager::kProtocolVersion) {
    pContainer->Send(from, Message(MSG_DEC_SUBSCRIBE, {0, nVersion}));
  }
  std::string DevicesPath() const { return (folder.Path() / "Data" / "Devices.dat").string(); }

  CTempFolder folder;
  std::shared_ptr<statetest::CFakeClock> pClock = std::make_shared<statetest::CFakeClock>();
  std::atomic<int64_t> nMonotonic{1'000'000'000};
  SDecoderManagerSetup setup;
  std::unique_ptr<CManagerContainer> pContainer;
  CCountingManager* pManager = nullptr;
};

TEST_F(DecoderManagerTest, SubscriptionIsAnsweredByVersionAndARefusedSubscriberStillHearsBroadcasts) {
  Start();
  Subscribe(kClientA);
  Subscribe(kClientB, 0x01000006);
  pContainer->Settle();
  const std::vector<SSeen> accepted = pContainer->SentTo(kClientA, MSG_DEC_SUBSCRIBE);
  ASSERT_EQ(1u, accepted.size());
  auto pAccepted = Payload(accepted[0]);
  CMessage& m = *pAccepted;
  EXPECT_EQ(0u, m.GetUInt());  // record logging off
  std::string strHost;
  m.ReadString(strHost);
  EXPECT_EQ("timing-pc", strHost);
  EXPECT_FALSE(m.IsFailed());
  const std::vector<SSeen> refused = pContainer->SentTo(kClientB, MSG_DEC_VERSION_REFUSED);
  ASSERT_EQ(1u, refused.size());
  EXPECT_TRUE(refused[0].payload.empty());
  EXPECT_TRUE(pContainer->SentTo(kClientB, MSG_DEC_SUBSCRIBE).empty());

  // The refused one's requests but 16 and 17 are dropped; the accepted one is answered.
  for (const CModuleAddress& from : {kClientA, kClientB})
    for (uint16_t nId : {MSG_DEC_DECODER_LIST, MSG_DEC_PORT_LIST, MSG_DEC_PINGBOX_LIST, MSG_DEC_PASSING_BATCH})
      pContainer->Send(from, Message(nId));
  pContainer->Settle();
  for (uint16_t nId : {MSG_DEC_DECODER_LIST, MSG_DEC_PORT_LIST, MSG_DEC_PINGBOX_LIST, MSG_DEC_PASSING_BATCH}) {
    EXPECT_EQ(1u, pContainer->SentTo(kClientA, nId).size()) << nId;
    EXPECT_TRUE(pContainer->SentTo(kClientB, nId).empty()) << nId;
  }
  EXPECT_EQ(4u, pContainer->Logged("decoderrequest"));

  // A broadcast reaches both.
  auto pRequest = std::make_unique<CMessage>(MSG_DEC_TIMEBASE_CONFIG, kSelf);
  pRequest->WriteByte(0);
  pRequest->WriteUInt(0x1234);
  pRequest->WriteInt(7200);
  pRequest->WriteString("Elsewhere");
  pContainer->Send(kClientA, std::move(pRequest));
  pContainer->Settle();
  for (const CModuleAddress& to : {kClientA, kClientB}) {
    const std::vector<SSeen> zone = pContainer->SentTo(to, MSG_DEC_TIMEBASE_CONFIG);
    ASSERT_EQ(1u, zone.size());
    auto pZone = Payload(zone[0]);
    CMessage& z = *pZone;
    EXPECT_EQ(1u, z.GetByte());            // automatic
    EXPECT_EQ(0xFFFFFFFFu, z.GetUInt());  // no time base
    EXPECT_EQ(3600, z.GetInt());          // the computer's own zone, not the request's
    std::string strZone;
    z.ReadString(strZone);
    EXPECT_EQ("CET", strZone);
  }

  // Unsubscribed, a client hears nothing more; a module that went away leaves too.
  pContainer->Send(kClientB, Message(MSG_DEC_UNSUBSCRIBE));
  pContainer->Settle();
  pManager->Run([&] {
    pManager->OnModuleAnnounced(kClientA.nModuleId, kClientA.nProcessId, kClientA.nComputerId, 0);
    EXPECT_EQ(0, pManager->GetClientList()->CountClients());
    EXPECT_FALSE(pManager->IsAcceptedClient(kClientA));
  });
}

TEST_F(DecoderManagerTest, RequestsTheModuleAnswersItself) {
  Start();
  Subscribe(kClientA);
  // 83 naming nothing parked still tells every client: 80 with no passings, then 82.
  pContainer->Send(kClientA, Message(MSG_DEC_RESTORE_PASSINGS, {2, kDecoder, 5, 1, 77}));
  // 37 without a time base.
  pContainer->Send(kClientA, Message(MSG_DEC_SYNC_NOW));
  pContainer->Settle();
  const std::vector<SSeen> passings = pContainer->SentTo(kClientA, MSG_DEC_PASSINGS);
  ASSERT_EQ(1u, passings.size());
  auto pPassings = Payload(passings[0]);
  CMessage& p = *pPassings;
  EXPECT_EQ(0xFFFFFFFFu, p.GetUInt());
  EXPECT_EQ(0u, p.GetUInt());
  const std::vector<SSeen> batch = pContainer->SentTo(kClientA, MSG_DEC_PASSING_BATCH);
  ASSERT_EQ(1u, batch.size());
  EXPECT_EQ(std::vector<uint8_t>(4, 0), batch[0].payload);
  EXPECT_EQ(1u, pContainer->Logged("manualsyncnotimebase"));
}

TEST_F(DecoderManagerTest, OnlyTheOwnDataManagerSetsTheRunFlagAndOnlyTheOwnPortsSendRecords) {
  Start();
  pContainer->Send(kOtherDataManager, Message(MSG_DEC_RUN_FLAG, {1}));
  pContainer->Settle();
  EXPECT_EQ(0u, pManager->Run([&] { return pManager->GetDecoderList()->GetRunFlag(); }));
  pContainer->Send(kOwnDataManager, Message(MSG_DEC_RUN_FLAG, {1}));
  pContainer->Settle();
  EXPECT_EQ(1u, pManager->Run([&] { return pManager->GetDecoderList()->GetRunFlag(); }));

  // A version record that a client sends is no decoder's.
  SDecVersionRecord version;
  version.nPort = 0;
  version.nDecoderId = kDecoder;
  version.nType = 10;
  pContainer->Send(kClientA, MakeDecMessage(version));
  pContainer->Settle();
  EXPECT_EQ(nullptr, pManager->Run([&] { return pManager->GetDecoderList()->FindDecoder(kDecoder); }));
  // From the module's own queue it is.
  pManager->ThreadSendMessage(MakeDecMessage(version));
  pContainer->Settle();
  EXPECT_NE(nullptr, pManager->Run([&] { return pManager->GetDecoderList()->FindDecoder(kDecoder); }));
  EXPECT_EQ(2u, pContainer->Logged("decoderrequest"));
}

// The own Data Manager opens the passing file, and sends what it holds, before it may have heard
// of the decoder module and subscribed: that account counts only once it has subscribed, so that
// no decoder is ready, and no passing goes out to nobody, before then.
TEST_F(DecoderManagerTest, TheDataManagersAccountCountsOnceItSubscribed) {
  Start();
  CDecoderList& list = *pManager->GetDecoderList();
  pManager->Run([&] { pManager->OnModuleAnnounced(4, kProcess, kComputer, 1); });
  ASSERT_TRUE(pManager->Run([&] { return list.IsAccountAwaited(); }));
  auto pAccount = std::make_unique<CMessage>(MSG_DEC_PASSINGS_STORED, kSelf);
  SStoredPassings stored;
  stored.bWhole = true;
  stored.decoders[kDecoder].AddRange(1, 40);
  stored.Write(*pAccount);
  pContainer->Send(kOwnDataManager, std::move(pAccount));
  pContainer->Settle();
  EXPECT_TRUE(pManager->Run([&] { return list.IsAccountAwaited(); }));
  Subscribe(kOwnDataManager);
  pContainer->Settle();
  EXPECT_FALSE(pManager->Run([&] { return list.IsAccountAwaited(); }));
}

// A TIME answer in a datagram that came 50 ms after the time request carries that lag; one
// that came later is measured from its request id.
TEST_F(DecoderManagerTest, DatagramLagIsItsElapsedTimeOnlyWithinATenthOfASecond) {
  CDecoderManager manager(setup);
  const int64_t nRequestId = GetNow() - 1'000'000;
  SDecUdpData datagram;
  datagram.datagram = dectest::Frame(0x24, {{0x81, dectest::U32(kDecoder)},
                                            {0x85, dectest::U64(static_cast<uint64_t>(nRequestId))},
                                            {1, dectest::U64(36'000'000'000)},
                                            {2, dectest::U8(0)}});
  for (const int64_t nElapsed : {int64_t{50'000}, int64_t{200'000}}) {
    SCOPED_TRACE(nElapsed);
    datagram.nElapsed = nElapsed;
    std::vector<std::unique_ptr<CMessage>> records = manager.DecodeDatagram(datagram);
    ASSERT_EQ(1u, records.size());
    SDecTimeRecord time;
    ASSERT_TRUE(ReadsWhole(*records[0], time));
    EXPECT_EQ(kNoPort, time.nPort);
    if (nElapsed == 50'000)
      EXPECT_EQ(50'000, time.nLag);
    else
      EXPECT_GE(time.nLag, 1'000'000);
  }
  // A partial frame of one datagram does not join the next one.
  SDecUdpData half;
  half.datagram.assign(datagram.datagram.begin(), datagram.datagram.begin() + 10);
  EXPECT_TRUE(manager.DecodeDatagram(half).empty());
  half.datagram.assign(datagram.datagram.begin() + 10, datagram.datagram.end());
  EXPECT_TRUE(manager.DecodeDatagram(half).empty());
}

// Duties follow a clock that never steps: ticks 50 s apart run the 20-second duty once each,
// and steps of the program clock change nothing.
TEST_F(DecoderManagerTest, DutiesRunOnTheMonotonicClock) {
  CCountingManager& m = Start();
  const int nPolls0 = m.nPolls, nSaves0 = m.nSaves;  // the start polls once
  nMonotonic += 50'000'000;
  pContainer->Tick();
  pContainer->Settle();
  EXPECT_EQ(nPolls0 + 1, m.nPolls);
  EXPECT_EQ(nSaves0 + 1, m.nSaves);
  EXPECT_TRUE(fs::exists(DevicesPath()));
  nMonotonic += 50'000'000;
  pContainer->Tick();
  pContainer->Settle();
  EXPECT_EQ(nPolls0 + 2, m.nPolls);

  // Catching up: one period's work per tick until the next 20-second time is ahead.
  for (int i = 0; i < 5; ++i) {
    nMonotonic += 1'000'000;
    pContainer->Tick();
    pContainer->Settle();
  }
  EXPECT_EQ(nPolls0 + 6, m.nPolls);  // the times 40, 60, 80 and 100 s were due

  // An hour forward and back on the program clock between ticks a second apart: one duty in
  // every 20 seconds, as before.
  const int nPolls1 = m.nPolls;
  for (int i = 0; i < 60; ++i) {
    pClock->nOffset += (i % 2 ? -1 : 1) * 3'600'000'000LL;
    nMonotonic += 1'000'000;
    pContainer->Tick();
    pContainer->Settle();
  }
  EXPECT_EQ(nPolls1 + 3, m.nPolls);
}

// A peer's lines of one kind: a few a minute are written, the rest counted and told once when
// the minute is over, with the most important priority among them; other kinds and other peers
// count apart; past the bound of keys, new peers' lines count together.
TEST(RepeatedLinesTest, AFewLinesOfAKindAMinuteAreWrittenAndTheRestCountedOnce) {
  constexpr uint32_t kPeer = 0x7F000002, kOther = 0x7F000003;
  CRepeatedLines lines;
  size_t nWritten = 0;
  for (int64_t i = 0; i < 100; ++i) nWritten += lines.Admit("decoderconnect", kPeer, 100, i * 100);
  EXPECT_EQ(CRepeatedLines::kBurst, nWritten);
  EXPECT_TRUE(lines.Admit("decoderversion", kPeer, 100, 10'000));
  EXPECT_TRUE(lines.Admit("decoderconnect", kOther, 100, 10'000));
  EXPECT_FALSE(lines.Admit("decoderconnect", kPeer, 50, 20'000));
  EXPECT_TRUE(lines.TakeDue(59'999).empty());
  const std::vector<CRepeatedLines::SCount> due = lines.TakeDue(60'000);
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ("decoderconnect", due[0].strLabel);
  EXPECT_EQ(kPeer, due[0].nAddress);
  EXPECT_EQ(91u, due[0].nCount);
  EXPECT_EQ(50, due[0].nPriority);
  EXPECT_TRUE(lines.TakeDue(60'000).empty());
  // The peer's next minute begins with its next line.
  EXPECT_TRUE(lines.Admit("decoderconnect", kPeer, 100, 61'000));

  CRepeatedLines many;
  for (uint32_t n = 1; n <= CRepeatedLines::kMaxKeys; ++n) EXPECT_TRUE(many.Admit("x", n, 100, 0));
  for (uint32_t n = 0; n < 3 * CRepeatedLines::kBurst; ++n)
    EXPECT_EQ(n < CRepeatedLines::kBurst, many.Admit("x", 0x0A000000 + n, 100, 0));
  EXPECT_EQ(CRepeatedLines::kMaxKeys + 1, many.GetKeyCount());
  const std::vector<CRepeatedLines::SCount> others = many.TakeDue(CRepeatedLines::kPeriodMs);
  ASSERT_EQ(1u, others.size());
  EXPECT_EQ(0u, others[0].nAddress);
  EXPECT_EQ(2 * CRepeatedLines::kBurst, others[0].nCount);
  EXPECT_EQ(0u, many.GetKeyCount());
}

// --- Devices.dat -----------------------------------------------------------------------------

// An image of one decoder of the version, its state block cut to what the version holds.
std::vector<uint8_t> DevicesImage(uint32_t nVersion, uint32_t nSession, uint32_t nType = 12) {
  statetest::CFakeHost host;
  CDecoder decoder(-1, kDecoder, host);
  decoder.OnRecord(*statetest::Version(0, kDecoder, nType, "Loop decoder"));
  CZBBuffer state;
  decoder.WriteState(state);
  const uint32_t nCut = nVersion <= 0x01000001 ? 24 : nVersion == 0x01000002 ? 8 : nVersion == 0x01000003 ? 4 : 0;
  CZBBuffer image;
  image.WriteUInt(nVersion);
  if (nVersion > 0x01000002) image.WriteUInt(nSession);
  image.WriteUInt(1);
  image.WriteUInt(kDecoder);
  if (nVersion > 0x01000000) image.WriteUInt(nType);
  image.WriteBytes(state.GetData(), state.GetLength() - nCut);
  return std::vector<uint8_t>(image.GetData(), image.GetData() + image.GetLength());
}

void WriteBytes(const std::string& strPath, const std::vector<uint8_t>& bytes) {
  fs::create_directories(fs::path(strPath).parent_path());
  std::ofstream(strPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> ReadBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first version has no session id and no type words (a decoder counts as type 10 for
// being let in; its state block keeps its own type).
TEST_F(DecoderManagerTest, FirstVersionOfDevicesHasNoSessionIdNorTypeWords) {
  WriteBytes(DevicesPath(), DevicesImage(0x01000000, 0, 12));
  CCountingManager& m = Start();
  EXPECT_EQ(1'700'000'000u, m.GetSessionId());  // the creation's
  const std::string strName = m.Run([&] {
    const CDecoder* p = m.GetDecoderList()->FindDecoder(kDecoder);
    return p ? p->GetName() : std::string("none");
  });
  EXPECT_EQ("Loop decoder", strName);
  EXPECT_EQ(0u, pContainer->Logged("devicesload"));

  // A later version carries the session id, and the save writes the current version.
  pContainer.reset();
  WriteBytes(DevicesPath(), DevicesImage(0x01000003, 0x12345678));
  CCountingManager& again = Start();
  EXPECT_EQ(0x12345678u, again.GetSessionId());
  pContainer.reset();  // saves at the end
  const std::vector<uint8_t> saved = ReadBytes(DevicesPath());
  ASSERT_GE(saved.size(), 8u);
  EXPECT_EQ(0x01000004u, saved[0] | saved[1] << 8 | saved[2] << 16 | static_cast<uint32_t>(saved[3]) << 24);
  EXPECT_EQ(0x12345678u, saved[4] | saved[5] << 8 | saved[6] << 16 | static_cast<uint32_t>(saved[7]) << 24);
}

// A file this program cannot read is moved aside and reported, and the next save writes a new
// one beside it instead of over it.
TEST_F(DecoderManagerTest, DevicesThatDoNotLoadAreMovedAsideNotSavedOver) {
  struct SCase {
    const char* pszName;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> cut = DevicesImage(0x01000004, 7);
  cut.resize(cut.size() - 10);
  const SCase cases[] = {{"newer", DevicesImage(0x01000005, 7)}, {"cut", cut}, {"no version", {1, 2}}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    fs::remove_all(folder.Path() / "Data");
    WriteBytes(DevicesPath(), c.bytes);
    CCountingManager& m = Start();
    EXPECT_EQ(1u, pContainer->Logged("devicesload"));
    EXPECT_EQ(0u, m.Run([&] { return m.GetDecoderList()->GetDecoders().size(); }));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder.Path() / "Data"))
      if (e.path().filename().string().rfind("Devices.dat.unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(c.bytes, ReadBytes(aside[0].string()));
    nMonotonic += 30'000'000;
    pContainer->Tick();
    pContainer->Settle();
    EXPECT_TRUE(fs::exists(DevicesPath()));
    EXPECT_EQ(c.bytes, ReadBytes(aside[0].string()));
    pContainer.reset();
  }
}

// What the decoders' clocks were measured at outlives a restart of the server on this boot of the
// computer: written within a tick of an answer and at the stop, beside Devices.dat, and taken back
// at the start, so that a decoder has its offset before it answers anything. Written on another
// boot (the counter the measures were taken against began again), or before the computer slept
// (its counter stopped meanwhile), nothing is taken back, and the file is left for the next save;
// one that does not read, or was changed in a byte or has bytes after its end, is moved aside and
// reported, and the clocks are measured anew.
TEST_F(DecoderManagerTest, TheClocksMeasuresOutliveARestartOnThisBootOnly) {
  const std::string strClocks = (folder.Path() / "Data" / "DecoderClocks.dat").string();
  auto pBoot = std::make_shared<std::string>("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  setup.bootId = [pBoot] { return *pBoot; };
  auto pGaps = std::make_shared<platform::SCounterGaps>();
  pGaps->nSlept = 5'000'000;
  pGaps->nWallAhead = 1'765'000'000'000'000;
  const platform::SCounterGaps gapsThen = *pGaps;
  setup.counterGaps = [pGaps] { return *pGaps; };
  pClock->nCounter = 5'000'000'000;
  const auto hasOffset = [&](CCountingManager& m) {
    return m.Run([&] {
      const CDecoder* p = m.GetDecoderList()->FindDecoder(kDecoder);
      return p && p->HasClockOffset();
    });
  };
  CCountingManager& m = Start();
  m.Run([&] {
    CDecoderList& list = *m.GetDecoderList();
    list.Dispatch(*statetest::Version(2, kDecoder));
    list.Dispatch(*statetest::TimeRequestSent(2, kDecoder, 1'000'000));
    list.Dispatch(*statetest::Time(2, kDecoder, 1'000'000, 36'000'000'000, 0, 400));
  });
  ASSERT_TRUE(hasOffset(m));
  nMonotonic += 1'000'000;
  pContainer->Tick();
  pContainer->Settle();
  ASSERT_TRUE(fs::exists(strClocks));
  pContainer.reset();
  const std::vector<uint8_t> written = ReadBytes(strClocks);

  struct SCase {
    const char* pszName;
    std::string strBoot;
    std::vector<uint8_t> bytes;
    int64_t nSlept;        // the computer slept this long since the write
    bool bTaken;
    const char* pszLabel;  // what the start logged of it
    bool bAside;
  };
  std::vector<uint8_t> cut = written, flipped = written, appended = written;
  cut.resize(cut.size() - 9);
  flipped[written.size() / 2] ^= 0x01;
  appended.insert(appended.end(), 8, 0);
  const SCase cases[] = {{"this boot", *pBoot, written, 0, true, "clocksync", false},
                         {"another boot", "aaaaaaaa-4b5a-6978-8796-a5b4c3d2e1f0", written, 0, false, "clocksync", false},
                         {"slept 30 s", *pBoot, written, 30'000'000, false, "clocksync", false},
                         {"cut", *pBoot, cut, 0, false, "devicesload", true},
                         {"a byte changed", *pBoot, flipped, 0, false, "devicesload", true},
                         {"bytes appended", *pBoot, appended, 0, false, "devicesload", true}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    fs::remove(strClocks);
    for (const auto& e : fs::directory_iterator(folder.Path() / "Data"))
      if (e.path().filename().string().rfind("DecoderClocks.dat.", 0) == 0) fs::remove(e.path());
    WriteBytes(strClocks, c.bytes);
    *pBoot = c.strBoot;
    pGaps->nSlept = gapsThen.nSlept + c.nSlept;
    pGaps->nWallAhead = gapsThen.nWallAhead + c.nSlept;
    CCountingManager& again = Start();
    EXPECT_EQ(c.bTaken, hasOffset(again));
    EXPECT_EQ(1u, pContainer->Logged(c.pszLabel));
    size_t nAside = 0;
    for (const auto& e : fs::directory_iterator(folder.Path() / "Data"))
      nAside += e.path().filename().string().rfind("DecoderClocks.dat.unreadable-", 0) == 0;
    EXPECT_EQ(c.bAside ? 1u : 0u, nAside);
    pContainer.reset();
  }
}

// Two decoders (one 40 ppm off the other) answer every second for two and a half minutes, their
// answers jittering a few tenths of a millisecond: the clocks file is written when what a
// restart would go on with has moved by more than half a millisecond, and at least once a
// minute while anything changed, not with every answer; and the file on disk at any tick puts a
// passing made then, and the program clock, within that of where they go. Before, it was
// written at every tick after an answer, whole: 150 writes.
TEST_F(DecoderManagerTest, TheClocksFileIsWrittenAsARestartNeedsItNotWithEveryAnswer) {
  const std::string strClocks = (folder.Path() / "Data" / "DecoderClocks.dat").string();
  setup.bootId = [] { return std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"); };
  setup.counterGaps = [] { return platform::SCounterGaps{}; };
  auto pWrites = std::make_shared<std::atomic<uint32_t>>(0);
  setup.writeFile = [pWrites, strClocks](const std::string& strPath, const std::vector<uint8_t>& bytes,
                                          std::string* pError) {
    if (strPath == strClocks) ++*pWrites;
    return platform::WriteFileAtomically(strPath, bytes.data(), bytes.size(), pError);
  };
  pClock->nCounter = 5'000'000'000;
  CCountingManager& m = Start();
  const uint32_t kIds[] = {kDecoder, 0x00000B02};
  m.Run([&] {
    for (uint32_t nId : kIds) m.GetDecoderList()->Dispatch(*statetest::Version(static_cast<int32_t>(nId >> 8), nId));
  });
  // Where a restart from the file on disk would put a passing of each decoder made now, and the
  // program clock, against where they go.
  const auto largestOff = [&] {
    return m.Run([&] {
      CDecoderList& live = *m.GetDecoderList();
      statetest::CFakeHost host;
      host.clock = *pClock;
      CDecoderList again(host);
      for (uint32_t nId : kIds) again.Dispatch(*statetest::Version(static_cast<int32_t>(nId >> 8), nId));
      const std::vector<uint8_t> bytes = ReadBytes(strClocks);
      std::string strWhy;
      int64_t nNotCounted = 0;
      EXPECT_EQ(devicesfile::EClocks::kTaken,
                devicesfile::ReadClocks(bytes.data(), bytes.size(), again, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                                        platform::SCounterGaps{}, kNoTime, strWhy, nNotCounted))
          << strWhy;
      int64_t nLargest = std::llabs((host.clock.nOffset - host.clock.nClockShift) -
                                    (pClock->nOffset - pClock->nClockShift));
      for (uint32_t nId : kIds) {
        const CDecoder* pLive = live.FindDecoder(nId);
        const CDecoder* pAgain = again.FindDecoder(nId);
        if (!pLive || !pLive->HasClockOffset()) continue;
        if (!pAgain || !pAgain->HasClockOffset()) return INT64_MAX;
        const int64_t nReading = pLive->GetClock().GetModel().ReadingAt(pClock->nCounter);
        nLargest = std::max<int64_t>(nLargest, std::llabs(pLive->ClockOffsetAt(nReading) - pAgain->ClockOffsetAt(nReading)));
      }
      return nLargest;
    });
  };
  int64_t nLargest = 0;
  for (int nSecond = 0; nSecond < 150; ++nSecond) {
    m.Run([&] {
      CDecoderList& list = *m.GetDecoderList();
      for (uint32_t nId : kIds) {
        const int64_t nRequest = pClock->ServerTime(pClock->nCounter);
        const int64_t nSince = pClock->nCounter - 5'000'000'000;
        const int64_t nRtc = 36'000'000'000 + nSince + (nId == kDecoder ? 0 : nSince * 40 / 1'000'000);
        const int64_t nRoundTrip = 300 + (nSecond * 7919 + static_cast<int64_t>(nId)) % 500;
        list.Dispatch(*statetest::TimeRequestSent(static_cast<int32_t>(nId >> 8), nId, nRequest));
        pClock->nCounter += nRoundTrip;
        list.Dispatch(*statetest::Time(static_cast<int32_t>(nId >> 8), nId, nRequest, nRtc + nRoundTrip / 2, 0,
                                       nRoundTrip));
      }
    });
    pClock->nCounter += 1'000'000;
    nMonotonic += 1'000'000;
    pContainer->Tick();
    pContainer->Settle();
    if (nSecond >= 5) nLargest = std::max(nLargest, largestOff());
  }
  std::printf("[ MEASURED ] clocks file written %u times in 150 s; a restart from it off by at most %lld us\n",
              pWrites->load(), static_cast<long long>(nLargest));
  EXPECT_LE(pWrites->load(), 30u);
  EXPECT_LE(nLargest, CDecoderList::kKeptWithin + 100);
}

// The first passing of a decoder new to the server has Devices.dat written, with the decoder's
// last id below it: at once while the bound lets writes through (a few at once, then one a
// gap), else with the first message the bound lets through, in one write for every decoder
// seen meanwhile, however many. A flood of new decoders gets one write per gap.
TEST_F(DecoderManagerTest, FirstPassingsOfNewDecodersAreWrittenWithinTheGapInOneWriteAndAFloodIsBounded) {
  constexpr int64_t kGap = CDecoderManager::kDevicesWriteGap;
  constexpr uint32_t kBurst = CDecoderManager::kDevicesWriteBurst;
  auto pWrites = std::make_shared<std::atomic<uint32_t>>(0);
  setup.writeFile = [pWrites](const std::string& strPath, const std::vector<uint8_t>& bytes, std::string* pError) {
    ++*pWrites;
    return platform::WriteFileAtomically(strPath, bytes.data(), bytes.size(), pError);
  };
  Start();
  nMonotonic += 1'000'000;
  pContainer->Tick();  // the first tick's 20-second duty
  pContainer->Settle();
  const uint32_t nBefore = *pWrites;
  const auto lastIds = [&] {
    statetest::CFakeHost host;
    CDecoderList list(host);
    uint32_t nSession = 0;
    std::string strWhy;
    const std::vector<uint8_t> bytes = ReadBytes(DevicesPath());
    EXPECT_TRUE(devicesfile::Read(bytes.data(), bytes.size(), list, nSession, strWhy)) << strWhy;
    std::map<uint32_t, int32_t> ids;
    for (const CDecoder* p : list.GetDecoders()) ids[p->GetId()] = p->GetLastPassingId();
    return ids;
  };
  const auto newDecoder = [&](uint32_t i) {
    pContainer->Send(kSelf, statetest::Version(static_cast<int32_t>(i), 0x100 + i));
    pContainer->Send(kSelf, statetest::Passing(static_cast<int32_t>(i), 0x100 + i, 50 + i, 1, 36'000'000'000));
  };
  const auto expectAllWritten = [&](uint32_t nDecoders) {
    std::map<uint32_t, int32_t> expected;
    for (uint32_t i = 0; i < nDecoders; ++i) expected[0x100 + i] = static_cast<int32_t>(49 + i);
    EXPECT_EQ(expected, lastIds());
  };
  newDecoder(0);
  pContainer->Settle();
  EXPECT_EQ(nBefore + 1, *pWrites);
  expectAllWritten(1);

  // Forty at once: the bound's first writes at once, the rest due and written together once a
  // gap has passed.
  for (uint32_t i = 1; i <= 40; ++i) newDecoder(i);
  pContainer->Settle();
  EXPECT_EQ(nBefore + kBurst, *pWrites);
  expectAllWritten(kBurst);
  nMonotonic += kGap;
  pContainer->Send(kSelf, statetest::Status(0, 0x100));
  pContainer->Settle();
  EXPECT_EQ(nBefore + kBurst + 1, *pWrites);
  expectAllWritten(41);

  // A new decoder every 10 ms for two seconds: a write per gap at most.
  constexpr uint32_t kFlood = 200;
  for (uint32_t i = 41; i < 41 + kFlood; ++i) {
    nMonotonic += 10'000;
    newDecoder(i);
    pContainer->Settle();
  }
  nMonotonic += kGap;
  pContainer->Tick();
  pContainer->Settle();
  const uint32_t nFloodWrites = *pWrites - nBefore - kBurst - 1;
  EXPECT_GE(nFloodWrites, 2u);
  EXPECT_LE(nFloodWrites, static_cast<uint32_t>(kFlood * 10'000 / kGap + 2));
  expectAllWritten(41 + kFlood);
}

// A save that fails (the bytes go to /dev/full) is reported once, leaves the old file, and is
// tried again by the next duty.
TEST_F(DecoderManagerTest, FailedSaveIsReportedAndTriedAgain) {
  WriteBytes(DevicesPath(), DevicesImage(0x01000004, 7));
  const std::vector<uint8_t> before = ReadBytes(DevicesPath());
  auto pAttempts = std::make_shared<std::atomic<int>>(0);
  setup.writeFile = [pAttempts](const std::string& strPath, const std::vector<uint8_t>& bytes, std::string* pError) {
    if (strPath.size() >= 11 && strPath.compare(strPath.size() - 11, 11, "Devices.dat") == 0) ++*pAttempts;
    std::FILE* f = std::fopen("/dev/full", "wb");
    if (!f) return false;
    const bool bOk = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
    const int nError = errno;
    std::fclose(f);
    if (!bOk && pError) *pError = std::strerror(nError);
    return bOk;
  };
  pClock->nCounter = 5'000'000'000;
  CCountingManager& m = Start();
  // A measure, so that DecoderClocks.dat is due as well.
  m.Run([&] {
    CDecoderList& list = *m.GetDecoderList();
    list.Dispatch(*statetest::Version(2, kDecoder));
    list.Dispatch(*statetest::TimeRequestSent(2, kDecoder, 1'000'000));
    list.Dispatch(*statetest::Time(2, kDecoder, 1'000'000, 36'000'000'000, 0, 400));
  });
  for (int i = 0; i < 2; ++i) {
    nMonotonic += 21'000'000;
    pContainer->Tick();
    pContainer->Settle();
  }
  EXPECT_EQ(3, pAttempts->load());  // at the start, and at two duties
  // Once for Devices.dat, once for DecoderClocks.dat beside it (tried at every tick).
  EXPECT_EQ(2u, pContainer->Logged("devicessave"));
  EXPECT_EQ(before, ReadBytes(DevicesPath()));
}

// A save killed at any moment leaves the old file or the new one, whole: the next start loads
// it without a complaint.
TEST_F(DecoderManagerTest, KillDuringSavesLeavesAWholeFile) {
  const std::vector<uint8_t> a = DevicesImage(0x01000004, 1), b = DevicesImage(0x01000004, 2, 15);
  WriteBytes(DevicesPath(), a);
  const std::string strPath = DevicesPath();
  for (int nRound = 0; nRound < 5; ++nRound) {
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
      // The manager's writer, over and over.
      for (int i = 0;; ++i) platform::WriteFileAtomically(strPath, (i % 2 ? b : a).data(), (i % 2 ? b : a).size(), nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * nRound));
    kill(pid, SIGKILL);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    const std::vector<uint8_t> now = ReadBytes(strPath);
    EXPECT_TRUE(now == a || now == b) << "round " << nRound << ": " << now.size() << " bytes";
  }
  Start();
  EXPECT_EQ(0u, pContainer->Logged("devicesload"));
  EXPECT_EQ(1u, pManager->Run([&] { return pManager->GetDecoderList()->GetDecoders().size(); }));
}

}  // namespace
