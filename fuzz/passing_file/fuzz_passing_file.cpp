// A passing file of arbitrary bytes opened by the Data Manager's passing list, then read and
// appended to. The first input byte chooses the file name (bit 0: the older "Passings.dat") and
// the first and last index of a raw range; the rest is the file. Checks: an opened file counts
// its whole records and is cut to them; a raw range answers at most 10000 passings and decodes
// whole; an append gives the next ids and grows the file by whole records; a file that does not
// open is never written.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMPassing.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DataManager.h"
#include "foundation/DebugPrint.h"
#include "kernel/MessageIds.h"

namespace {

class CFuzzDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  using CDataManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
};

const std::string& Folder() {
  static std::string strPath;
  if (strPath.empty()) {
    std::string strPattern = (std::filesystem::temp_directory_path() / "velion-fuzz-passings-XXXXXX").string();
    if (!mkdtemp(strPattern.data())) std::abort();
    strPath = strPattern + "/";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(strPath, ec);
    });
  }
  return strPath;
}

std::vector<uint8_t> ReadBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Check(bool b) {
  if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SetDebugOutputEnabled(false);
  const std::string strData = Folder() + "Data/";
  std::error_code ec;
  std::filesystem::remove_all(strData, ec);
  std::filesystem::create_directories(strData);
  const std::string strPath = strData + ((data[0] & 1) ? "Passings.dat" : "Passings.data");
  {
    std::ofstream out(strPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const std::vector<uint8_t> original(data + 1, data + size);

  SDataManagerSetup setup;
  setup.strDataFolder = Folder();
  setup.strHostName = "fuzz";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  CFuzzDataManager dm(setup);
  dm.OnStart();
  CDMPassingList& list = *dm.GetPassingList();
  Check(list.GetPath() == strPath);
  const uint32_t nVersion = original.size() < 4 ? CDMPassingList::kCreatedVersion
                                                : original[0] | original[1] << 8 | original[2] << 16 |
                                                      static_cast<uint32_t>(original[3]) << 24;
  const bool bReadable = nVersion <= CDMPassingList::kNewestVersion;
  Check(list.IsOpen() == bReadable);
  const uint32_t nCount = original.size() < 4 ? 0 : static_cast<uint32_t>((original.size() - 4) / 65);
  if (bReadable) {
    Check(list.GetRecordCount() == nCount);
    Check(ReadBytes(strPath).size() == CDMPassingList::RecordOffset(nCount));
  }

  // A raw range chosen by the first byte.
  CMessage request(MSG_RUN_PASSINGS, CModuleAddress(4, 1, 1));
  request.SetSource(CModuleAddress(0x21, 1, 1));
  const uint32_t nFirst = (data[0] >> 1) & 7 ? (data[0] >> 1) * 977u : 0;
  const uint32_t nLast = (data[0] & 0x80) ? 0xFFFFFFFFu : nFirst / 2;
  request.WriteInt(-1).WriteUInt(nFirst).WriteUInt(nLast);
  request.Rewind();
  std::unique_ptr<CMessage> pReply = list.OnMessage(request);
  Check(pReply != nullptr);
  pReply->Rewind();
  Check(pReply->GetInt() == -1);
  const uint32_t nAnswered = pReply->GetUInt();
  Check(nAnswered <= CDMPassingList::kRawRangeLimit && nAnswered <= list.GetRecordCount());
  for (uint32_t i = 0; i < nAnswered; ++i) {
    CDMPassing passing(pReply->GetInt());
    passing.Serialize(*pReply, true);
    Check(passing.GetId() >= 0 && static_cast<uint32_t>(passing.GetId()) < list.GetRecordCount());
  }
  Check(!pReply->IsFailed() && pReply->GetRemaining() == 0);

  // Two passings appended.
  CDMPassing a(7), b(8);
  a.SetTransponder(1234);
  b.SetBits(0x10);
  CObjectVector<CBasePassing> passings;
  passings.Add(&a);
  passings.Add(&b);
  dm.OnPassings(&passings);
  if (bReadable) {
    Check(list.GetRecordCount() == nCount + 2);
    const std::vector<uint8_t> after = ReadBytes(strPath);
    Check(after.size() == CDMPassingList::RecordOffset(nCount + 2));
    CDMPassing stored;
    stored.ReadRecord(after.data() + CDMPassingList::RecordOffset(nCount));
    Check(stored.GetId() == static_cast<int32_t>(nCount) && stored.GetTransponder() == 1234);
  } else {
    Check(list.GetHeldCount() == 2);
    Check(ReadBytes(strPath) == original);
  }
  return 0;
}
