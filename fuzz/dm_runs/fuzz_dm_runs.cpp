// The Data Manager's runs from arbitrary bytes. The first byte picks what the rest is:
// - 0 or 2: the content of "Runs.data" or of the older "RunSetup.dat", version word first, so
//   every record form is reached;
// - odd: a script from a subscribed client, each step a selector byte (65, 66, 67-69, or new
//   records in the passing file), a run selector (a held run's id replaces the payload's first
//   word, else the word stays as given), a u16 length and that many payload bytes.
// After every step: at most one run is current, it runs and is not deleted, and each 65 and 66
// is followed by a notice 24 that says whether a run is current without UTC passings. After
// the script the module is destroyed (its save) and started again: "Runs.data" loads without
// being moved aside, a default run is there, and a third start holds the same runs.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMPassing.h"
#include "datamanager/DMRunList.h"
#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"
#include "fuzz/FuzzDataManager.h"

namespace {

using namespace fuzzdm;

// Keeps the payloads of the notices 24 to the decoder module.
class CRunsDataManager : public CQuietDataManager {
 public:
  using CQuietDataManager::CQuietDataManager;
  void OnSent(const CMessage& message) override {
    if (message.m_nId != MSG_DEC_RUN_FLAG || message.m_To.nModuleId != 3) return;
    Check(message.GetLength() == 4);
    m_notices.push_back(*reinterpret_cast<const uint32_t*>(message.GetData()));
  }
  std::vector<uint32_t> m_notices;
};

const std::string& Folder() { return DataFolder("runs"); }

std::unique_ptr<CRunsDataManager> Start() { return StartModule<CRunsDataManager>(Folder(), true); }

void CheckCurrent(CDMRunList& runs) {
  const CDMRun* pCurrent = runs.GetCurrentRun();
  if (!pCurrent) return;
  Check(runs.FindRun(static_cast<uint32_t>(pCurrent->GetId())) == pCurrent);
  Check((pCurrent->GetFlags() & CDMRunList::kFlagRunning) != 0);
  Check((pCurrent->GetFlags() & CBaseRun::kFlagDeleted) == 0);
}

uint32_t ExpectedNotice(CDMRunList& runs) {
  const CDMRun* pCurrent = runs.GetCurrentRun();
  return !pCurrent || (pCurrent->GetFlags() & CDMRunList::kFlagUtc) ? 1u : 0u;
}

void RunScript(CRunsDataManager& dm, const uint8_t* p, size_t n) {
  static const uint16_t kIds[] = {MSG_RUN_ADDED, MSG_RUN_MODIFIED, MSG_RANGE_ADDED, MSG_RANGE_MODIFIED,
                                  MSG_RANGE_REMOVED, 0};
  CDMRunList& runs = *dm.GetRunList();
  size_t i = 0;
  while (i + 4 <= n) {
    const uint16_t nId = kIds[p[i] % (sizeof kIds / sizeof kIds[0])];
    const uint8_t nRun = p[i + 1];
    const size_t nLength = std::min<size_t>(p[i + 2] | p[i + 3] << 8, n - i - 4);
    i += 4;
    if (nId == 0) {
      // New records in the passing file.
      std::vector<std::unique_ptr<CDMPassing>> owned;
      CObjectVector<CBasePassing> passings;
      for (size_t k = 0; k < nLength % 8; ++k) {
        owned.push_back(std::make_unique<CDMPassing>(-1));
        owned.back()->SetTransponder(static_cast<int32_t>(1000 + k));
        passings.Add(owned.back().get());
      }
      dm.GetList(kPassingList)->AddPassings(passings);
      passings.RemoveAll();
      i += nLength;
      continue;
    }
    std::unique_ptr<CMessage> pMessage = Request(nId);
    pMessage->WriteBytes(p + i, static_cast<uint32_t>(nLength));
    i += nLength;
    if (nRun < 0x80 && pMessage->GetLength() >= 4) {
      pMessage->Seek(0);
      pMessage->WriteUInt(CDMRunList::kFirstId + nRun % 4);
    }
    pMessage->Rewind();
    const size_t nNotices = dm.m_notices.size();
    const bool bAnswered = dm.HandleMessage(*pMessage) != nullptr;
    CheckCurrent(runs);
    if ((nId == MSG_RUN_ADDED || nId == MSG_RUN_MODIFIED) && bAnswered) {
      Check(dm.m_notices.size() == nNotices + 1);
      Check(dm.m_notices.back() == ExpectedNotice(runs));
    }
  }
}

// The runs not flagged deleted: those flagged at a load (their event is gone) are not saved.
std::vector<uint8_t> Snapshot(CDataManager& dm) {
  CZBBuffer buffer;
  for (const auto& entry : dm.GetRunList()->GetRuns())
    if (!(entry.second->GetFlags() & CBaseRun::kFlagDeleted)) {
      entry.second->Serialize(buffer, false);
      entry.second->WriteRanges(buffer);
    }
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
    ResetData(Folder(), pData[0] & 2 ? "RunSetup.dat" : "Runs.data", pData + 1, nSize - 1);
  {
    std::unique_ptr<CRunsDataManager> pDm = Start();
    Check(pDm->GetRunList()->GetDefaultRun() != nullptr);
    Check(!pDm->m_notices.empty() && pDm->m_notices.back() == ExpectedNotice(*pDm->GetRunList()));
    if (bScript) {
      pDm->ResetAside();
      RunScript(*pDm, pData + 1, nSize - 1);
      Check(pDm->Aside() == 0);
    }
  }
  std::unique_ptr<CRunsDataManager> pThird =
      CheckRestarts(Start, [](CRunsDataManager& dm) { return dm.Aside(); }, Snapshot, [](CRunsDataManager&) {});
  Check(pThird->GetRunList()->GetDefaultRun() != nullptr);
  return 0;
}
