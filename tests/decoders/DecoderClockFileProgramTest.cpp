// DecoderClocks.dat across a stop of the built program: a prompt time base and a decoder make
// passings while the server is stopped and started again, and every passing, those made while
// it was away among them, is stored within 25 ms of its time on the server's scale as it is at
// the end. Started again after its computer slept (a time namespace whose monotonic counter lost
// part of the gap, as a suspend leaves it), or on a clocks file damaged meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ClockProgramFixture.h"
#include "platform/Clock.h"
#include "platform/SharedMemory.h"
#include "platform/TimeZone.h"

namespace {

using std::chrono::milliseconds;

constexpr int64_t kTarget = 25'000;

class DecoderClockFileTest : public dectest::CClockProgramTest {
 protected:
  static bool WaitMade(decsim::CScriptedDecoder& decoder, size_t n) {
    const size_t nTarget = decoder.GetProduced() + n;
    return apptest::WaitUntil([&] { return decoder.GetProduced() >= nTarget; }, kLong);
  }
  // The server started again, as given (the program, then its arguments), else straight.
  void StartAgain(const std::pair<std::string, std::vector<std::string>>* pCommand) {
    ASSERT_GT(apptest::StartServerWithModules(m_server, m_data, kLong, pCommand), 0) << apptest::DayLog(m_data);
    ASSERT_TRUE(m_server->Err().WaitForText(kTimePortText));
    m_nTimePort = static_cast<uint16_t>(apptest::NumberAfter(m_server->Err().Text(), kTimePortText));
  }
  std::filesystem::path ClocksPath() const { return m_data / "Data" / "DecoderClocks.dat"; }
  // A time base and a decoder, both prompt, flowing and measured over a few synchronisations;
  // then the server stops (the clocks written at the end) and the decoders make passings on.
  // Started as given, else straight; what is given to be done before the stop, done then.
  void RaceAndStop(std::unique_ptr<decsim::CScriptedDecoder>& base, std::unique_ptr<decsim::CScriptedDecoder>& other,
                   const std::pair<std::string, std::vector<std::string>>* pCommand = nullptr,
                   const std::function<void()>& beforeStop = {}) {
    if (pCommand)
      StartAgain(pCommand);
    else
      StartServer();
    if (HasFatalFailure()) return;
    base = Connect(kBase, nullptr);
    ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
    base->Produce(1'000'000);
    other = Connect(kOther, nullptr);
    for (auto* p : {base.get(), other.get()}) p->SetBunches(0, milliseconds(0));
    ASSERT_TRUE(WaitTimeAnswered(*other)) << ClockLines();
    other->Produce(1'000'000);
    ASSERT_TRUE(WaitFlowing(kOther)) << ClockLines();
    ASSERT_TRUE(WaitTimeRequests(*base, 3)) << ClockLines();
    if (beforeStop) beforeStop();
    m_server->Signal(SIGTERM);
    ASSERT_EQ(m_server->WaitExit(kLong), 0) << m_server->Err().Text();
    ASSERT_TRUE(std::filesystem::exists(ClocksPath()));
  }
  // After the server is back, passings flow a while; then every passing of both, each stored
  // once, against the server's scale at the end.
  std::string FinishAndMeasure(decsim::CScriptedDecoder& base, decsim::CScriptedDecoder& other, bool& bBeyond) {
    EXPECT_TRUE(WaitTimeRequests(base, 3)) << ClockLines();
    EXPECT_TRUE(WaitMade(other, 60)) << ClockLines();
    const size_t nBase = EndAndWaitStored(base, kBase);
    const size_t nOther = EndAndWaitStored(other, kOther);
    dectest::SServerReading reading;
    EXPECT_TRUE(dectest::SServerReading::Take(m_nTimePort, reading));
    std::string strFigures;
    bBeyond = false;
    for (const auto& [pDecoder, nId, nMade] :
         {std::make_tuple(&base, kBase, nBase), std::make_tuple(&other, kOther, nOther)}) {
      const auto figures = dectest::SErrorFigures::Of(ErrorsAt(reading, *pDecoder, nId, nMade), kTarget + reading.nWithin);
      bBeyond = bBeyond || figures.nBeyond != 0;
      strFigures += (nId == kBase ? "time base: " : "decoder: ") + figures.Text() + "\n";
    }
    return strFigures;
  }
};

// The server stopped a few seconds, of which its computer's counter lost 3 (a suspend: the
// monotonic clock stops, the boot-time and wall clocks run on; or one whose boot-time clock
// lost them as well, which the wall clock tells): the measures taken against the counter are
// not taken back, the decoders are measured anew, and every passing is within 25 ms of its
// time with the program clock on the time base's time. Taken back, the scale and every offset
// were 3 s off the counter for the rest of the race (a night's suspend: hours).
// Steered off the wall clock before the stop (the shared clock as servers before left it), the
// program clock goes on where the time base's scale ran on: started on the wall clock, the
// passings after the restart stood 150 ms off those before it. Where the boot-time clock lost
// the gap too, nothing tells a suspend from a set wall clock: the program clock starts on the
// wall clock (not steered off it here, so that the time base's time is there).
struct SSleep {
  const char* pszName;
  bool bBootTimeToo;
  int64_t nSteered;  // the program clock less the wall clock at the first start, microseconds
  const char* pszSaid;  // where the log says the program clock went on
};
void PrintTo(const SSleep& c, std::ostream* os) { *os << c.pszName; }
class SleepProgramTest : public DecoderClockFileTest, public ::testing::WithParamInterface<SSleep> {
 protected:
  static constexpr const char* kClockRecord = "VLNTimeMemory17";  // the product's shared clock
  // The shared clock record in the folder that both starts take as their /dev/shm, the program
  // clock nSteered off the wall clock: made in the machine's /dev/shm under a name of the test's
  // own, so that it is laid out as the server reads it, and copied.
  bool PlaceClockRecord(const std::filesystem::path& shm, int64_t nSteered) {
    const std::string strName = "VLNTimeMemoryTest" + std::to_string(getpid());
    platform::CSharedMemory record;
    if (!record.Open(strName, 16) || !record.Lock(1000)) return false;
    const int64_t nWall = platform::WallMicros();
    const int64_t nRecord[2] = {nWall + nSteered - platform::MonotonicMicros(), platform::TimeZoneShiftMicros(nWall)};
    std::memcpy(record.GetData(), nRecord, sizeof nRecord);
    record.Unlock();
    record.Close();
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path("/dev/shm") / strName, shm / kClockRecord, ec);
    platform::CSharedMemory::Unlink(strName);
    return !ec;
  }
  // The server's time less the wall clock, as the time service tells it.
  int64_t OffWallClock() const {
    dectest::SServerReading reading;
    if (!dectest::SServerReading::Take(m_nTimePort, reading)) return INT64_MIN;
    const auto since = std::chrono::steady_clock::now() - reading.at;
    const int64_t nWall = platform::WallMicros() - std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return reading.nServerTime + platform::TimeZoneShiftMicros(nWall) - nWall;
  }
};

TEST_P(SleepProgramTest, EveryPassingKeepsItsTimeWhenTheComputerSleptWhileTheServerWasStopped) {
  if (access("/usr/bin/unshare", X_OK) != 0 || geteuid() != 0)
    GTEST_SKIP() << "a time namespace of the test's own needs unshare and root";
  constexpr int kLostSeconds = 3;
  // Both starts on a /dev/shm of the test's own: no other server's shared clock, read against
  // another counter, and none that servers before this test steered off the wall clock; the
  // restart finds the record as the first start left it, as after a suspend.
  const std::filesystem::path shm = m_root.Path() / "shm";
  ASSERT_TRUE(std::filesystem::create_directory(shm));
  if (GetParam().nSteered != 0) ASSERT_TRUE(PlaceClockRecord(shm, GetParam().nSteered));
  const auto inOwnShm = [&](std::vector<std::string> args) {
    for (const char* psz : {"-m", "--propagation", "private", "sh", "-c",
                            "mount --bind \"$0\" /dev/shm && exec \"$@\""})
      args.push_back(psz);
    for (const std::string& str :
         {shm.string(), std::string(VELION_SERVER_PROGRAM), std::string("--data"), m_data.string()})
      args.push_back(str);
    return std::make_pair(std::string("/usr/bin/unshare"), args);
  };
  std::unique_ptr<decsim::CScriptedDecoder> base, other;
  const auto first = inOwnShm({});
  int64_t nOffBefore = INT64_MIN;
  RaceAndStop(base, other, &first, [&] { nOffBefore = OffWallClock(); });
  if (HasFatalFailure()) return;
  // The counter in the namespace must still read past the clocks file's: the server stays away
  // longer than the counter lost.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitMade(*other, 40));
  while (std::chrono::steady_clock::now() - stopped < std::chrono::seconds(kLostSeconds + 1))
    ASSERT_TRUE(WaitMade(*other, 1));
  // unshare and sh each run the next program in their place (the namespace's clocks hold from
  // its start).
  const std::string strOffset = "-" + std::to_string(kLostSeconds);
  std::vector<std::string> args = {"-T", "--monotonic=" + strOffset};
  if (GetParam().bBootTimeToo) args.push_back("--boottime=" + strOffset);
  const auto command = inOwnShm(args);
  StartAgain(&command);
  bool bBeyond = false;
  const std::string strFigures = FinishAndMeasure(*base, *other, bBeyond);
  const int64_t nOffAfter = OffWallClock();
  const std::string strLog = apptest::DayLog(m_data);
  const bool bTold = strLog.find("a gap that the computer's counter did not count") != std::string::npos &&
                     strLog.find(GetParam().pszSaid) != std::string::npos;

  std::printf("[ MEASURED ] started again after the counter lost %d s: %s; the gap %s; the program clock %+0.1f ms "
              "off the wall clock before the stop, %+0.1f ms at the end\n%s",
              kLostSeconds, GetParam().pszName, bTold ? "told" : "not told", static_cast<double>(nOffBefore) / 1e3,
              static_cast<double>(nOffAfter) / 1e3, strFigures.c_str());
  EXPECT_FALSE(bBeyond) << strFigures << ClockLines();
  EXPECT_TRUE(bTold) << ClockLines();
  EXPECT_NEAR(GetParam().nSteered, nOffBefore, kTarget) << ClockLines();
  // On the time base's time: where the program clock stood against the wall clock before the
  // stop (the time base runs at the computer's rate).
  EXPECT_NEAR(nOffBefore, nOffAfter, kTarget) << ClockLines();
}

INSTANTIATE_TEST_SUITE_P(DecoderClockFileProgram, SleepProgramTest,
                         ::testing::Values(SSleep{"SuspendedOffTheWallClock", false, 150'000,
                                                  "the computer clock set where the timebase's scale ran on"},
                                           SSleep{"BootTimeLostToo", true, 0,
                                                  "the computer clock from the wall clock (the boot-time and wall "
                                                  "clocks disagree"}),
                         [](const ::testing::TestParamInfo<SSleep>& info) { return std::string(info.param.pszName); });

// While the server was stopped, one byte of its clocks file changed: the top byte of the scale's
// constant, which put every passing in the year 4310 when it was taken back. The file is moved
// aside and reported, the clocks are measured anew, and every passing is within 25 ms.
TEST_F(DecoderClockFileTest, AClocksFileChangedInOneByteIsMovedAsideAndThePassingsKeepTheirTimes) {
  std::unique_ptr<decsim::CScriptedDecoder> base, other;
  RaceAndStop(base, other);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(ClocksPath(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 8u);
  // The version word, the boot id, the record of the computer's clocks (from 0x01000002), the
  // counter, the scale's flag, source and line: then its constant, little-endian.
  const uint32_t nVersion = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  const size_t nIdLength = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<size_t>(bytes[7]) << 24;
  const size_t nTop = 8 + nIdLength + (nVersion >= 0x01000002 ? 16 : 0) + 8 + 1 + 4 + 56 + 7;
  ASSERT_LT(nTop, bytes.size());
  bytes[nTop] ^= 0x01;
  {
    std::ofstream out(ClocksPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(WaitMade(*other, 20));
  StartAgain(nullptr);
  bool bBeyond = false;
  const std::string strFigures = FinishAndMeasure(*base, *other, bBeyond);
  bool bAside = false;
  for (const auto& e : std::filesystem::directory_iterator(m_data / "Data"))
    bAside = bAside || e.path().filename().string().rfind("DecoderClocks.dat.unreadable-", 0) == 0;
  const bool bTold = apptest::DayLog(m_data).find("DecoderClocks.dat was not loaded") != std::string::npos;
  std::printf("[ MEASURED ] byte %zu of the clocks file changed: %s, %s\n%s", nTop, bTold ? "told" : "not told",
              bAside ? "moved aside" : "not moved aside", strFigures.c_str());
  EXPECT_FALSE(bBeyond) << strFigures << ClockLines();
  EXPECT_TRUE(bTold && bAside) << ClockLines();
}

}  // namespace
