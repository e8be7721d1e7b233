// DecoderClocks.dat through the loader that takes it back at a start: a file changed in any one
// byte, or with bytes after its end, is refused whole (the list, its measures and the program
// clock as they were); an older file reads by its own layout; and a file is taken back only for
// a gap the computer's counter is known to have counted (no sleep of the computer since, no set
// wall clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "DecoderHostStub.h"
#include "decoders/manager/DevicesFile.h"
#include "decoders/state/DecoderList.h"
#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"

namespace {

using namespace statetest;

constexpr const char* kBoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr uint32_t kIds[] = {0x0A01, 0x0B02};
constexpr int64_t kSecond = 1'000'000;
int32_t PortOf(uint32_t nId) { return static_cast<int32_t>((nId >> 8) & 0xF); }

class DecoderClocksFileTest : public ::testing::Test {
 protected:
  DecoderClocksFileTest() {
    host.clock.nCounter = 9'000'000'000;
    gaps.nSlept = 120 * kSecond;
    gaps.nWallAhead = 1'765'000'000 * kSecond;
  }
  void Join(CDecoderList& list) {
    for (uint32_t nId : kIds) list.Dispatch(*Version(PortOf(nId), nId));
  }
  // The decoder's clock at that counter: the first nBasePpm off the counter, the other 40 ppm off
  // the first.
  static int64_t Rtc(uint32_t nId, int64_t nCounter, int64_t nBasePpm = 0) {
    return 36'000'000'000 + (nCounter - 9'000'000'000) * (1'000'000 + nBasePpm + (nId == kIds[0] ? 0 : 40)) / 1'000'000;
  }
  // Both decoders answer a few times over a minute (nRounds 10 s apart).
  void Measure(CDecoderList& list, int nRounds = 6, int64_t nBasePpm = 0) {
    for (int nRound = 0; nRound < nRounds; ++nRound) {
      for (uint32_t nId : kIds) {
        const int64_t nRequest = host.clock.ServerTime(host.clock.nCounter);
        const int64_t nRtc = Rtc(nId, host.clock.nCounter, nBasePpm);
        list.Dispatch(*TimeRequestSent(PortOf(nId), nId, nRequest));
        host.clock.nCounter += 400;
        list.Dispatch(*Time(PortOf(nId), nId, nRequest, nRtc, 0, 400));
      }
      host.clock.nCounter += 10 * kSecond;
      list.OnTimer();
    }
  }
  // Where each decoder's passing of a reading a minute on lands.
  std::map<uint32_t, int64_t> Offsets(const CDecoderList& list) const {
    std::map<uint32_t, int64_t> out;
    for (uint32_t nId : kIds) {
      const CDecoder* p = list.FindDecoder(nId);
      out[nId] = p && p->HasClockOffset() ? p->ClockOffsetAt(36'060'000'000) : kNoTime;
    }
    return out;
  }
  devicesfile::EClocks Read(const std::vector<uint8_t>& file, CDecoderList& list, std::string& strWhy,
                            int64_t nWrittenWall = kNoTime) {
    int64_t nNotCounted = 0;
    return devicesfile::ReadClocks(file.data(), file.size(), list, kBoot, gaps, nWrittenWall, strWhy, nNotCounted);
  }

  CFakeHost host;
  platform::SCounterGaps gaps;
};

// Every single-byte change (three kinds at every position) and 1 to 16 bytes appended: each
// file refused with its reason, nothing of it taken. Read before the checksum and the bounds,
// a change in the top byte of the scale's constant was taken and put every passing 2^56 us off
// (the year 4310), and appended bytes were taken silently.
TEST_F(DecoderClocksFileTest, AFileChangedInAnyByteOrWithBytesAfterItsEndIsRefusedWhole) {
  CDecoderList list(host);
  Join(list);
  Measure(list);
  const std::vector<uint8_t> file = devicesfile::WriteClocks(list, kBoot, gaps);
  {
    CDecoderList again(host);
    Join(again);
    std::string strWhy;
    ASSERT_EQ(devicesfile::EClocks::kTaken, Read(file, again, strWhy)) << strWhy;
    ASSERT_EQ(Offsets(list), Offsets(again));
  }
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t i = 0; i < file.size(); ++i)
    for (uint8_t nMask : {0x01, 0x80, 0xFF}) {
      damaged.push_back(file);
      damaged.back()[i] ^= nMask;
    }
  for (size_t n = 1; n <= 16; ++n) {
    damaged.push_back(file);
    for (size_t i = 0; i < n; ++i) damaged.back().push_back(static_cast<uint8_t>(n == 8 ? 0 : 0xA5 + i));
  }
  const int64_t nClockOffset = host.clock.nOffset;
  std::map<devicesfile::EClocks, size_t> results;
  size_t nTaken = 0;
  for (size_t k = 0; k < damaged.size(); ++k) {
    CDecoderList again(host);
    Join(again);
    std::string strWhy;
    const devicesfile::EClocks e = Read(damaged[k], again, strWhy, gaps.nWallAhead + host.clock.nCounter);
    ++results[e];
    if (e == devicesfile::EClocks::kTaken) {
      ++nTaken;
      ADD_FAILURE() << "damaged file " << k << " taken";
    }
    EXPECT_TRUE(e != devicesfile::EClocks::kRefused || !strWhy.empty()) << k;
    for (const auto& [nId, nOffset] : Offsets(again)) EXPECT_EQ(kNoTime, nOffset) << k << " " << std::hex << nId;
    EXPECT_EQ(nClockOffset, host.clock.nOffset) << k;
  }
  std::printf("[ MEASURED ] %zu damaged files of %zu bytes: %zu taken, %zu refused, %zu not counted, %zu of another boot\n",
              damaged.size(), file.size(), nTaken, results[devicesfile::EClocks::kRefused],
              results[devicesfile::EClocks::kNotCounted], results[devicesfile::EClocks::kOtherBoot]);
}

// The first layout (version 0x01000000: no record of the computer's clocks, no checksum, no
// lines kept before each change) as the program before wrote it: taken back by its own layout,
// every decoder where it was, when the file's time agrees with the counter it holds; not when
// the counter missed 30 s of the gap since (the computer slept), nor when the file's time is not
// known. Before, such a file was refused and every clock measured anew.
TEST_F(DecoderClocksFileTest, AnOlderFileIsTakenBackByItsOwnLayout) {
  CDecoderList list(host);
  Join(list);
  Measure(list, 1);
  for (const auto& [nId, nOffset] : Offsets(list)) ASSERT_NE(kNoTime, nOffset) << std::hex << nId;
  const std::vector<uint8_t> file = devicesfile::WriteClocks(list, kBoot, gaps);
  // The first layout: the same, less the record of the clocks and the checksum, the scale's count
  // of kept glides and each measure's scale start and count of kept glides (none kept here).
  CZBBuffer in;
  in.WriteBytes(file.data(), static_cast<uint32_t>(file.size() - 4));
  in.Rewind();
  CZBBuffer out;
  const auto copy = [&](uint32_t n) {
    std::vector<uint8_t> bytes(n);
    in.ReadBytes(bytes.data(), n);
    out.WriteBytes(bytes.data(), n);
  };
  in.GetUInt();
  out.WriteUInt(devicesfile::kFirstClocksVersion);
  const uint32_t nIdLength = in.GetUInt();
  out.WriteUInt(nIdLength);
  copy(nIdLength);
  in.GetInt64();
  in.GetInt64();
  const uint32_t nSavedAt = in.GetPosition();
  copy(8);                // the counter
  copy(1 + 4 + 56 + 24 + 1);  // the scale before its glides
  ASSERT_EQ(0u, in.GetUInt());
  copy(9 + 1 + 1);
  const uint32_t nCount = in.GetUInt();
  out.WriteUInt(nCount);
  ASSERT_EQ(2u, nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    copy(4);
    const uint32_t nFrom = in.GetPosition();
    CClockMeasure measure;
    ASSERT_TRUE(measure.Read(in));
    const uint32_t nTo = in.GetPosition();
    in.Seek(nFrom);
    copy(nTo - nFrom - 12);
    in.GetInt64();
    ASSERT_EQ(0u, in.GetUInt());
  }
  ASSERT_EQ(0u, in.GetRemaining());
  const std::vector<uint8_t> older(out.GetData(), out.GetData() + out.GetLength());
  CZBBuffer saved;
  saved.WriteBytes(file.data() + nSavedAt, 8);
  saved.Rewind();
  const int64_t nWritten = gaps.nWallAhead + saved.GetInt64() + 300'000;

  struct SCase {
    const char* pszName;
    int64_t nWrittenWall;
    devicesfile::EClocks eRead;
  };
  const SCase cases[] = {{"written as its counter says", nWritten, devicesfile::EClocks::kTaken},
                         {"the counter missed 30 s", nWritten + 30 * kSecond, devicesfile::EClocks::kNotCounted},
                         {"written when, not known", kNoTime, devicesfile::EClocks::kNotCounted}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CDecoderList again(host);
    Join(again);
    std::string strWhy;
    EXPECT_EQ(c.eRead, Read(older, again, strWhy, c.nWrittenWall)) << strWhy;
    if (c.eRead == devicesfile::EClocks::kTaken) EXPECT_EQ(Offsets(list), Offsets(again));
    if (c.eRead != devicesfile::EClocks::kTaken)
      for (const auto& [nId, nOffset] : Offsets(again)) EXPECT_EQ(kNoTime, nOffset);
  }
}

// Between the write and the start the computer slept (its counter stopped, the boot-time and
// wall clocks went on), or its wall clock was set (the counter may have stopped meanwhile):
// nothing is taken back, and how much the counter did not count is said. A gap the counter
// counted whole, the readings a little apart, is taken. After a sleep that both clocks counted
// alike, the program clock (150 ms off the wall clock, on a time base 200 ppm off the computer
// whose rate was measured over five minutes) stands against where the time base's passings land
// as it stood at the write, the scale run on over the gap; where the clocks disagree, or the file
// puts it further off the wall clock than a time base can have steered it since the computer
// started, it stays as the start put it.
TEST_F(DecoderClocksFileTest, AFileIsTakenBackOnlyForAGapTheCounterCounted) {
  constexpr int64_t kBasePpm = 200;
  constexpr int64_t kSteered = 150'000;
  CDecoderList list(host);
  Join(list);
  Measure(list, 30, kBasePpm);
  for (const auto& [nId, nOffset] : Offsets(list)) ASSERT_NE(kNoTime, nOffset) << std::hex << nId;
  ASSERT_EQ(kIds[0], list.GetTimeBaseId());
  const int64_t nReadingThen = Rtc(kIds[0], host.clock.nCounter, kBasePpm);
  const int64_t nPlaceThen = host.clock.ServerTime(host.clock.nCounter) - nReadingThen -
                             list.FindDecoder(kIds[0])->ClockOffsetAt(nReadingThen);
  gaps.nWallAhead = host.clock.nOffset - kSteered;
  const std::vector<uint8_t> file = devicesfile::WriteClocks(list, kBoot, gaps);
  gaps.nWallAhead = host.clock.nOffset - 3600 * kSecond;
  const std::vector<uint8_t> fileAnHourOff = devicesfile::WriteClocks(list, kBoot, gaps);
  gaps.nWallAhead = host.clock.nOffset - kSteered;
  struct SCase {
    const char* pszName;
    int64_t nSlept;
    int64_t nWallAhead;
    devicesfile::EClocks eRead;
    bool bCarried;
    bool bAnHourOff = false;
  };
  const SCase cases[] = {
      {"counted", 0, 0, devicesfile::EClocks::kTaken, false},
      {"read a little apart", 3'000, -2'000, devicesfile::EClocks::kTaken, false},
      {"slept 30 s", 30 * kSecond, 30 * kSecond, devicesfile::EClocks::kNotCounted, true},
      {"slept a night", 10 * 3600 * kSecond, 10 * 3600 * kSecond, devicesfile::EClocks::kNotCounted, true},
      {"slept, the readings a little apart", 30 * kSecond, 30 * kSecond + 20'000, devicesfile::EClocks::kNotCounted,
       true},
      {"slept, the boot-time clock offset alike", 0, 10 * 60 * kSecond, devicesfile::EClocks::kNotCounted, false},
      {"wall clock set back", 0, -90 * kSecond, devicesfile::EClocks::kNotCounted, false},
      {"slept, the wall clock set besides", 30 * kSecond, 35 * kSecond, devicesfile::EClocks::kNotCounted, false},
      {"slept, written an hour off the wall clock", 30 * kSecond, 30 * kSecond, devicesfile::EClocks::kNotCounted,
       false, true},
  };
  const platform::SCounterGaps then = gaps;
  const int64_t nClockOffset = host.clock.nOffset;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.clock.nOffset = nClockOffset;
    gaps.nSlept = then.nSlept + c.nSlept;
    gaps.nWallAhead = (c.bAnHourOff ? nClockOffset - 3600 * kSecond : then.nWallAhead) + c.nWallAhead;
    CDecoderList again(host);
    Join(again);
    std::string strWhy;
    int64_t nNotCounted = 0;
    devicesfile::SCarried carried;
    const std::vector<uint8_t>& read = c.bAnHourOff ? fileAnHourOff : file;
    EXPECT_EQ(c.eRead, devicesfile::ReadClocks(read.data(), read.size(), again, kBoot, gaps, kNoTime, strWhy,
                                               nNotCounted, &carried));
    if (c.eRead == devicesfile::EClocks::kNotCounted) {
      EXPECT_EQ(std::max(std::llabs(c.nSlept), std::llabs(c.nWallAhead)), nNotCounted);
      for (const auto& [nId, nOffset] : Offsets(again)) EXPECT_EQ(kNoTime, nOffset);
      EXPECT_EQ(c.bCarried, carried.bCarried) << carried.strWhyNot;
      EXPECT_EQ(c.bCarried, carried.strWhyNot.empty()) << carried.strWhyNot;
    } else {
      EXPECT_EQ(Offsets(list), Offsets(again));
    }
    if (c.bCarried) {
      // The counter reads as it did at the write, the gap lost: the time base's clock ran on by
      // the gap at its rate, and the program clock stands against where its passing made now
      // lands as it stood at the write.
      const int64_t nReading = Rtc(kIds[0], host.clock.nCounter + c.nSlept, kBasePpm);
      const int64_t nLands = nReading + list.FindDecoder(kIds[0])->ClockOffsetAt(nReading);
      EXPECT_NEAR(nPlaceThen, host.clock.ServerTime(host.clock.nCounter) - nLands, 100);
      // The wall clock ran on by what it counted of the gap.
      EXPECT_NEAR(kSteered + c.nSlept * kBasePpm / 1'000'000 - (c.nWallAhead - c.nSlept), carried.nOffWall, 100);
    } else if (c.eRead == devicesfile::EClocks::kNotCounted) {
      EXPECT_EQ(nClockOffset, host.clock.nOffset);
    }
  }
}

}  // namespace
