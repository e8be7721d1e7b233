// A run of the Data Manager given arbitrary input. Bit 0 of the first byte chooses:
// - a run record ("Runs.data"; bit 1: a file of version 0x01000000 with 12-byte ranges, else
//   the current one with 20-byte ranges): a record that reads writes back and reads again to
//   the same run and the same bytes; one that does not read leaves the run as it was.
// - range requests 67 to 69 (per request one byte for the id, one for the payload length, then
//   the payload), each followed by a look at the range list, then 112 on a passing file of 40
//   records: the run's reply holds only records its ranges contain, each once and in order.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMPassing.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRun.h"
#include "datamanager/DataManager.h"
#include "foundation/DebugPrint.h"
#include "kernel/MessageIds.h"

namespace {

constexpr uint32_t kRecords = 40;

class CFuzzDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  using CDataManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
};

void Check(bool b) {
  if (!b) std::abort();
}

// The module on a folder whose passing file holds kRecords prime passings (a run without a
// track takes every one of them).
std::unique_ptr<CFuzzDataManager> pModule;

CFuzzDataManager& Module() {
  if (pModule) return *pModule;
  SetDebugOutputEnabled(false);
  std::string strPattern = (std::filesystem::temp_directory_path() / "velion-fuzz-runs-XXXXXX").string();
  if (!mkdtemp(strPattern.data())) std::abort();
  static std::string strFolder = strPattern + "/";
  std::atexit([] {
    // The module saves as it goes: before its folder does.
    pModule.reset();
    std::error_code ec;
    std::filesystem::remove_all(strFolder, ec);
  });
  std::filesystem::create_directories(strFolder + "Data");
  std::vector<uint8_t> bytes(4 + kRecords * CDMPassing::kRecordSize);
  bytes[3] = 0x04;
  for (uint32_t i = 0; i < kRecords; ++i) {
    CDMPassing p(static_cast<int32_t>(i));
    p.SetBits(0x10);
    p.SetTransponder(static_cast<int32_t>(100 + i));
    p.WriteRecord(bytes.data() + 4 + i * CDMPassing::kRecordSize);
  }
  std::ofstream(strFolder + "Data/Passings.data", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  SDataManagerSetup setup;
  setup.strDataFolder = strFolder;
  setup.strHostName = "fuzz";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  pModule = std::make_unique<CFuzzDataManager>(setup);
  pModule->OnStart();
  Check(pModule->GetPassingList()->GetRecordCount() == kRecords);
  return *pModule;
}

std::vector<uint8_t> Record(const CDMRun& run) {
  CZBBuffer b;
  run.WriteRecord(b);
  return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength());
}

void FuzzRecord(const uint8_t* data, size_t size, uint32_t nVersion) {
  CFuzzDataManager& dm = Module();
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  CDMRun run(dm);
  run.SetName("untouched");
  const std::vector<uint8_t> before = Record(run);
  if (!run.ReadRecord(in, nVersion, nullptr)) {
    Check(in.IsFailed());
    Check(Record(run) == before);
    return;
  }
  Check(!in.IsFailed());
  Check((run.GetFlags() & CBaseRun::kFlagAlways) != 0);
  Check((static_cast<uint32_t>(run.GetId()) & 0x40000000u) != 0);
  const std::vector<uint8_t> written = Record(run);
  CZBBuffer again;
  again.WriteBytes(written.data(), static_cast<uint32_t>(written.size()));
  again.Rewind();
  CDMRun copy(dm);
  Check(copy.ReadRecord(again, 0x04030000, nullptr));
  Check(again.GetRemaining() == 0);
  Check(Record(copy) == written);
  Check(copy.GetRangeCount() == run.GetRangeCount());
}

void FuzzRequests(const uint8_t* data, size_t size) {
  CFuzzDataManager& dm = Module();
  const CModuleAddress client(0x21, 1, 1);
  CDMRun run(dm);
  run.SetId(0x40000001);
  size_t i = 0;
  while (i + 2 <= size) {
    const uint16_t nId = static_cast<uint16_t>(MSG_RANGE_ADDED + data[i] % 3);
    const size_t nLength = std::min<size_t>(data[i + 1] % 17, size - i - 2);
    CMessage request(nId, CModuleAddress(CDataManager::kModuleId, 0, 0));
    request.SetSource(client);
    request.WriteBytes(data + i + 2, static_cast<uint32_t>(nLength));
    request.Rewind();
    const int nBefore = run.GetRangeCount();
    Check(run.OnMessage(request) == nullptr);
    const int nAfter = run.GetRangeCount();
    const bool bWhole = nLength >= (nId == MSG_RANGE_ADDED ? 12u : nId == MSG_RANGE_MODIFIED ? 16u : 4u);
    if (nId == MSG_RANGE_ADDED) Check(nAfter == nBefore + (bWhole ? 1 : 0));
    if (nId == MSG_RANGE_MODIFIED) Check(nAfter == nBefore);
    if (nId == MSG_RANGE_REMOVED) Check(nAfter == nBefore || (bWhole && nAfter == nBefore - 1));
    i += 2 + nLength;
  }
  // The passings come back only from records the ranges contain.
  CMessage follow(MSG_RUN_PASSINGS, CModuleAddress(CDataManager::kModuleId, 0, 0));
  follow.SetSource(client);
  std::unique_ptr<CMessage> pReply = run.OnMessage(follow);
  Check(pReply != nullptr);
  pReply->Rewind();
  Check(pReply->GetUInt() == 0x40000001u);
  const uint32_t nCount = pReply->GetUInt();
  Check(nCount <= kRecords);
  int64_t nPrevious = -1;
  for (uint32_t n = 0; n < nCount; ++n) {
    CDMPassing passing(pReply->GetInt());
    passing.Serialize(*pReply, true);
    const int32_t nId = passing.GetId();
    Check(nId > nPrevious && static_cast<uint32_t>(nId) < kRecords);
    Check(run.IsInRanges(static_cast<uint32_t>(nId)));
    Check(passing.GetTransponder() == 100 + nId);
    nPrevious = nId;
  }
  Check(!pReply->IsFailed() && pReply->GetRemaining() == 0);
  // Every record some range contains is there.
  for (uint32_t n = 0; n < kRecords; ++n) Check(run.IsInRanges(n) == (run.FindHeld(n) != nullptr));
  CMessage release(MSG_RUN_PASSINGS_RELEASE, CModuleAddress(CDataManager::kModuleId, 0, 0));
  release.SetSource(client);
  run.OnMessage(release);
  Check(run.GetHeld().empty() && !run.HasContainers());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    FuzzRecord(data + 1, size - 1, (data[0] & 2) ? 0x01000000 : 0x04030000);
  else
    FuzzRequests(data + 1, size - 1);
  return 0;
}
