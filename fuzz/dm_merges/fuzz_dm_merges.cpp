// The Data Manager's merges from arbitrary bytes. The first byte picks what the rest is:
// - even: the content of "Merges.data", version word first, so every record form is reached;
// - odd: a script of merge requests from a subscribed client, each step a selector byte (the
//   request: 81 to 87, 70 and 305), a merge selector (a held merge's id replaces the payload's
//   first word, else the word stays as given), a u16 length and that many payload bytes.
// After every request each row broadcast (83, 84, 85) decodes whole, and every merge holds its
// rows under ids below its next row id. Then the module is destroyed (its save) and started
// again: "Merges.data" loads without being moved aside, every merge's rows load from the
// store, and a third start holds the same merges.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMMergeList.h"
#include "datamanager/DMMergeRow.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"
#include "fuzz/FuzzDataManager.h"

namespace {

using namespace fuzzdm;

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

// Checks every row broadcast it sends.
class CMergesDataManager : public CQuietDataManager {
 public:
  using CQuietDataManager::CQuietDataManager;
  void OnSent(const CMessage& message) override { CheckRowBroadcast(message); }
};

const std::string& Folder() { return DataFolder("merges"); }

std::unique_ptr<CMergesDataManager> Start() { return StartModule<CMergesDataManager>(Folder(), true); }

void CheckRowIds(CDMMergeList& merges) {
  for (const auto& merge : merges.GetMerges()) {
    CDMMerge* p = static_cast<CDMMerge*>(merge.second);
    for (const auto& entry : p->GetRows()) Check(entry.first < p->GetNextRowId() || p->GetNextRowId() == 0);
  }
}

void RunScript(CMergesDataManager& dm, const uint8_t* p, size_t n) {
  static const uint16_t kIds[] = {MSG_MERGE_ADDED,        MSG_MERGE_MODIFIED,    MSG_MERGE_ROWS_ADDED,
                                  MSG_MERGE_ROWS_MODIFIED, MSG_MERGE_ROWS_REMOVED, MSG_MERGE_SUBSCRIBE,
                                  MSG_MERGE_RELEASE,       MSG_ANNOUNCEMENT_ADDED, MSG_CATEGORY_ADDED};
  size_t i = 0;
  while (i + 4 <= n) {
    const uint16_t nId = kIds[p[i] % (sizeof kIds / sizeof kIds[0])];
    const uint8_t nMerge = p[i + 1];
    const size_t nLength = std::min<size_t>(p[i + 2] | p[i + 3] << 8, n - i - 4);
    i += 4;
    std::unique_ptr<CMessage> pMessage = Request(nId);
    pMessage->WriteBytes(p + i, static_cast<uint32_t>(nLength));
    i += nLength;
    if (nMerge < 0x80 && pMessage->GetLength() >= 4) {
      pMessage->Seek(0);
      pMessage->WriteUInt(CDMMergeList::kFirstId + nMerge % 4);
    }
    pMessage->Rewind();
    dm.HandleMessage(*pMessage);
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
  const bool bScript = pData[0] & 1;
  if (bScript)
    ResetData(Folder());
  else
    ResetData(Folder(), "Merges.data", pData + 1, nSize - 1);
  {
    std::unique_ptr<CMergesDataManager> pDm = Start();
    if (bScript) {
      pDm->ResetAside();
      RunScript(*pDm, pData + 1, nSize - 1);
      Check(pDm->Aside() == 0);
    }
  }
  CheckRestarts(
      Start, [](CMergesDataManager& dm) { return dm.Aside(); }, Snapshot,
      [](CMergesDataManager& again) {
        // Each merge's stored rows load whole.
        CDMMergeList& merges = *again.GetMergeList();
        std::vector<uint32_t> ids;
        for (const auto& merge : merges.GetMerges())
          if (ids.size() < 8) ids.push_back(merge.first);
        for (uint32_t nId : ids) {
          std::unique_ptr<CMessage> pSubscribe = Request(MSG_MERGE_SUBSCRIBE);
          pSubscribe->WriteUInt(nId);
          pSubscribe->Rewind();
          again.HandleMessage(*pSubscribe);
        }
        Check(again.Aside() == 0);
        CheckRowIds(merges);
      });
  return 0;
}
