// The Data Manager's merges from arbitrary bytes. The first byte picks what the rest is:
// - even: the content of "Merges.data", version word first, so every record form is reached;
// - odd: a script of merge requests from a subscribed client, each step a selector byte (the
//   request: 81 to 87, 70 and 305), a merge selector (a held merge's id replaces the payload's
//   first word, else the word stays as given), a u16 length and that many payload bytes.
// After every request each row broadcast (83, 84, 85) decodes whole, and every merge holds its
// rows under ids below its next row id. Then the module is destroyed (its save) and started
// again: "Merges.data" loads without being moved aside, every merge's rows load from the
// store, and a third start holds the same merges.
#include <cstdint>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMMergeList.h"
#include "datamanager/DMMergeRow.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"
#include "kernel/MessageIds.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0404;
constexpr uint32_t kOwnProcess = 4444;
const CModuleAddress kClient(0x21, kOwnProcess, kOwnComputer);

void Check(bool b) {
  if (!b) std::abort();
}

// Every row broadcast reads whole: merge id, count, then rows (83, 84) or ids (85).
void CheckRowBroadcast(const CMessage& message) {
  if (message.m_nId < MSG_MERGE_ROWS_ADDED || message.m_nId > MSG_MERGE_ROWS_REMOVED) return;
  CZBBuffer b;
  b.WriteBytes(message.GetData(), message.GetLength());
  b.Rewind();
  b.GetUInt();
  const uint32_t nCount = b.GetUInt();
  Check(nCount > 0);
  for (uint32_t i = 0; i < nCount && !b.IsFailed(); ++i) {
    b.GetUInt();
    if (message.m_nId == MSG_MERGE_ROWS_REMOVED) continue;
    CBaseMergeRow row;
    row.Serialize(b, true);
  }
  Check(!b.IsFailed() && b.GetRemaining() == 0);
}

class CQuietDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  void Log(const std::string& strLabel, const std::string&, uint8_t, uint32_t) override {
    if (strLabel == "fileaside" || strLabel == "blobaside") ++m_nAside;
  }
  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage) CheckRowBroadcast(*pMessage);
    delete pMessage;
  }
  int m_nAside = 0;
};

const std::string& DataFolder() {
  static const std::string strFolder = [] {
    std::string strPattern = (std::filesystem::temp_directory_path() / "velion-fuzz-merges-XXXXXX").string();
    if (!mkdtemp(strPattern.data())) std::abort();
    return strPattern + "/";
  }();
  return strFolder;
}

std::unique_ptr<CQuietDataManager> StartModule() {
  SDataManagerSetup setup;
  setup.strDataFolder = DataFolder();
  setup.strHostName = "fuzz-host";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto p = std::make_unique<CQuietDataManager>(setup);
  p->OnStart();
  CMessage hello(MSG_SUBSCRIBE, CModuleAddress(CDataManager::kModuleId, 0, 0));
  hello.SetSource(kClient);
  hello.WriteUInt(1).WriteUInt(kDataProtocolWord);
  hello.Rewind();
  p->HandleMessage(hello);
  return p;
}

void CheckRowIds(CDMMergeList& merges) {
  for (const auto& merge : merges.GetMerges()) {
    CDMMerge* p = static_cast<CDMMerge*>(merge.second);
    for (const auto& entry : p->GetRows()) Check(entry.first < p->GetNextRowId() || p->GetNextRowId() == 0);
  }
}

void RunScript(CQuietDataManager& dm, const uint8_t* p, size_t n) {
  static const uint16_t kIds[] = {MSG_MERGE_ADDED,        MSG_MERGE_MODIFIED,    MSG_MERGE_ROWS_ADDED,
                                  MSG_MERGE_ROWS_MODIFIED, MSG_MERGE_ROWS_REMOVED, MSG_MERGE_SUBSCRIBE,
                                  MSG_MERGE_RELEASE,       MSG_ANNOUNCEMENT_ADDED, MSG_CATEGORY_ADDED};
  size_t i = 0;
  while (i + 4 <= n) {
    const uint16_t nId = kIds[p[i] % (sizeof kIds / sizeof kIds[0])];
    const uint8_t nMerge = p[i + 1];
    const size_t nLength = std::min<size_t>(p[i + 2] | p[i + 3] << 8, n - i - 4);
    i += 4;
    CMessage message(nId, CModuleAddress(CDataManager::kModuleId, 0, 0));
    message.SetSource(kClient);
    message.WriteBytes(p + i, static_cast<uint32_t>(nLength));
    i += nLength;
    if (nMerge < 0x80 && message.GetLength() >= 4) {
      message.Seek(0);
      message.WriteUInt(CDMMergeList::kFirstId + nMerge % 4);
    }
    message.Rewind();
    dm.HandleMessage(message);
    CheckRowIds(*dm.GetMergeList());
  }
}

// The merges not flagged deleted: those flagged at a load (their event is gone) are not saved.
std::vector<uint8_t> Snapshot(const CDataManager& dm) {
  CZBBuffer buffer;
  CDMMergeList& merges = *dm.GetMergeList();
  for (const auto& merge : merges.GetMerges())
    if (!static_cast<CDMMerge*>(merge.second)->IsDeleted()) merge.second->Serialize(buffer, false);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  SetDebugOutputEnabled(false);
  const std::string strData = DataFolder() + "Data/";
  std::error_code ec;
  std::filesystem::remove_all(strData, ec);
  std::filesystem::create_directories(strData, ec);
  const bool bScript = pData[0] & 1;
  if (!bScript) {
    std::ofstream out(strData + "Merges.data", std::ios::binary);
    out.write(reinterpret_cast<const char*>(pData + 1), static_cast<std::streamsize>(nSize - 1));
  }
  {
    std::unique_ptr<CQuietDataManager> pDm = StartModule();
    if (bScript) {
      pDm->m_nAside = 0;
      RunScript(*pDm, pData + 1, nSize - 1);
      Check(pDm->m_nAside == 0);
    }
  }
  std::unique_ptr<CQuietDataManager> pAgain = StartModule();
  Check(pAgain->m_nAside == 0);
  // Each merge's stored rows load whole.
  CDMMergeList& merges = *pAgain->GetMergeList();
  std::vector<uint32_t> ids;
  for (const auto& merge : merges.GetMerges())
    if (ids.size() < 8) ids.push_back(merge.first);
  for (uint32_t nId : ids) {
    CMessage subscribe(MSG_MERGE_SUBSCRIBE, CModuleAddress(CDataManager::kModuleId, 0, 0));
    subscribe.SetSource(kClient);
    subscribe.WriteUInt(nId);
    subscribe.Rewind();
    pAgain->HandleMessage(subscribe);
  }
  Check(pAgain->m_nAside == 0);
  CheckRowIds(merges);
  const std::vector<uint8_t> second = Snapshot(*pAgain);
  pAgain.reset();
  std::unique_ptr<CQuietDataManager> pThird = StartModule();
  Check(Snapshot(*pThird) == second);
  return 0;
}
