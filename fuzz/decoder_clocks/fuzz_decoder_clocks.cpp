// DecoderClocks.dat as the Decoder Manager takes it back, from arbitrary bytes, beside a list of
// decoders it knows (its checksum made right, so that what it holds is tried): a file that is taken writes again to what reads back the same; one that is
// refused leaves every decoder's measure, the scale and the program clock as they were; and a
// list that took a measure goes on with the next time answer and passing without a fault.
#include <cstdlib>
#include <string>
#include <vector>

#include "decoders/DecoderHostStub.h"
#include "decoders/manager/DevicesFile.h"
#include "decoders/state/DecoderList.h"
#include "foundation/Checksums.h"
#include "foundation/TimeText.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

constexpr const char* kBoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The computer's clocks as they stood when the file was written: nothing uncounted since.
const platform::SCounterGaps kGaps{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  statetest::CFakeHost host;
  host.clock.nCounter = 9'000'000'000;
  CDecoderList list(host);
  for (uint32_t nId : {0x0A01u, 0x0B02u}) list.Dispatch(*statetest::Version(static_cast<int32_t>((nId >> 8) & 0xF), nId));
  const std::vector<uint8_t> before = devicesfile::WriteClocks(list, kBoot, kGaps);
  const int64_t nOffset = host.clock.nOffset;
  // The file as given, under this boot's id.
  std::vector<uint8_t> file;
  const uint32_t nVersion = devicesfile::kClocksVersion;
  const std::string strBoot = kBoot;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(nVersion >> (8 * i)));
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(strBoot.size() >> (8 * i)));
  file.insert(file.end(), strBoot.begin(), strBoot.end());
  file.insert(file.end(), 16, 0);
  file.insert(file.end(), data, data + size);
  // Its checksum as the writer puts it, so that what follows it is tried, not the checksum.
  const uint32_t nCrc = Crc32(0, file.data(), file.size());
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(nCrc >> (8 * i)));
  std::string strWhy;
  int64_t nNotCounted = 0;
  const devicesfile::EClocks eRead =
      devicesfile::ReadClocks(file.data(), file.size(), list, kBoot, kGaps, kNoTime, strWhy, nNotCounted);
  if (eRead != devicesfile::EClocks::kTaken) {
    Check(eRead == devicesfile::EClocks::kRefused && !strWhy.empty());
    Check(devicesfile::WriteClocks(list, kBoot, kGaps) == before);
    Check(host.clock.nOffset == nOffset);
    return 0;
  }
  const std::vector<uint8_t> written = devicesfile::WriteClocks(list, kBoot, kGaps);
  CDecoderList again(host);
  for (uint32_t nId : {0x0A01u, 0x0B02u}) again.Dispatch(*statetest::Version(static_cast<int32_t>((nId >> 8) & 0xF), nId));
  Check(devicesfile::ReadClocks(written.data(), written.size(), again, kBoot, kGaps, kNoTime, strWhy, nNotCounted) ==
        devicesfile::EClocks::kTaken);
  Check(devicesfile::WriteClocks(again, kBoot, kGaps) == written);
  // What was taken is a measure to go on with.
  list.Dispatch(*statetest::TimeRequestSent(0xA, 0x0A01, 1'000'000));
  list.Dispatch(*statetest::Time(0xA, 0x0A01, 1'000'000, 36'000'000'000, 0, 400));
  list.Dispatch(*statetest::PassingsInfo(0xB, 0x0B02, 0xFFFFFFFF, 0xFFFFFFFF));
  list.Dispatch(*statetest::Passing(0xB, 0x0B02, 1, 4711, 36'000'500'000));
  list.OnTimer();
  return 0;
}
