// Scripts of competitor, category and announcement requests (98-100, 305-307, 70-72) from
// arbitrary bytes, applied to a run's competitor container (one transponder, one competitor)
// and an event's (no such rule), a category and an announcement container. Each step: one byte
// picks the request, two give the payload's length, the payload follows.
//
// Whatever the payloads: no crash or leak; every announcement decodes whole; in the run's
// container no transponder number is carried by two competitors, the index names exactly the
// holder of every number, and the next id stays above every id held; a request that the
// container refused (it did not decode whole) announced nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMFieldList.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

class CCheckingModule : public CBaseModule {
 public:
  CCheckingModule() { SetLogLevel(255); }
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage& message, uint32_t) override {
    ++m_nSent;
    CZBBuffer b;
    b.WriteBytes(message.GetData(), message.GetLength());
    b.Rewind();
    b.GetInt();  // owner id
    switch (message.m_nId) {
      case MSG_COMPETITOR_ADDED:
      case MSG_COMPETITOR_MODIFIED:
      case MSG_COMPETITOR_REMOVED: {
        const uint32_t nCount = b.GetUInt();
        for (uint32_t i = 0; i < nCount && !b.IsFailed(); ++i) {
          const int32_t nId = b.GetInt();
          if (message.m_nId == MSG_COMPETITOR_REMOVED) continue;
          CBaseCompetitor c;
          c.SetId(nId);
          c.Serialize(b, true);
        }
        break;
      }
      case MSG_CATEGORY_ADDED:
      case MSG_CATEGORY_MODIFIED: {
        CBaseCategory c;
        c.SetId(b.GetInt());
        c.Serialize(b, true);
        break;
      }
      case MSG_ANNOUNCEMENT_ADDED:
      case MSG_ANNOUNCEMENT_MODIFIED: {
        CBaseAnnouncement a;
        a.SetId(b.GetInt());
        a.Serialize(b, true);
        break;
      }
      default: b.GetInt(); break;
    }
    Check(!b.IsFailed() && b.GetRemaining() == 0);
  }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  int m_nSent = 0;
};

void CheckUnique(const CDMCompetitorContainer& container) {
  std::map<uint32_t, int32_t> holders;
  for (const auto& entry : container.GetCompetitors()) {
    Check(entry.second->GetId() < container.GetNextId() || container.GetNextId() == INT32_MAX);
    for (uint32_t nWord : entry.second->GetTransponderWords()) {
      const uint32_t nNumber = nWord & CBaseCompetitor::kNumberMask;
      if (nWord == CBaseCompetitor::kNoTransponder || nNumber == 0) continue;
      auto it = holders.find(nNumber);
      Check(it == holders.end() || it->second == entry.second->GetId());
      holders[nNumber] = entry.second->GetId();
    }
  }
  for (const auto& [nNumber, nId] : holders) {
    const CBaseCompetitor* p = container.FindByTransponder(nNumber);
    Check(p && p->GetId() == nId);
  }
  Check(container.GetTransponderIndexSize() == holders.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const uint16_t kIds[] = {MSG_COMPETITOR_ADDED,    MSG_COMPETITOR_MODIFIED,   MSG_COMPETITOR_REMOVED,
                                  MSG_CATEGORY_ADDED,      MSG_CATEGORY_MODIFIED,     MSG_CATEGORY_REMOVED,
                                  MSG_ANNOUNCEMENT_ADDED,  MSG_ANNOUNCEMENT_MODIFIED, MSG_ANNOUNCEMENT_REMOVED};
  CCheckingModule module;
  CDMFieldList fields(CDMFieldList::kCompetitorFields, &module);
  for (int i = 0; i < 3; ++i) fields.AddField("f", "k", 50, 100, 0, 0);
  CDMCompetitorContainer run(0x40000001, &module, &fields, true);
  CDMCompetitorContainer event(static_cast<int32_t>(0x80000001), &module, &fields, false);
  CDMCategoryContainer categories(&module);
  CDMAnnouncementContainer announcements(&module);

  size_t nAt = 0;
  while (nAt + 3 <= nSize) {
    const uint8_t nPick = pData[nAt];
    const size_t nLength = std::min<size_t>(static_cast<size_t>(pData[nAt + 1] | pData[nAt + 2] << 8), nSize - nAt - 3);
    nAt += 3;
    CMessage request(kIds[nPick % 9], CModuleAddress(4, 1, 1));
    request.m_nInnerId = nPick;
    request.WriteBytes(pData + nAt, static_cast<uint32_t>(nLength));
    request.Rewind();
    nAt += nLength;

    const int nSentBefore = module.m_nSent;
    bool bApplied = true;
    if (nPick % 9 < 3) {
      bApplied = (nPick & 0x80 ? event : run).OnMessage(request);
    } else if (nPick % 9 < 6) {
      bApplied = categories.OnMessage(0x20000001, request);
    } else {
      bApplied = announcements.OnMessage(0x20000001, request);
    }
    if (!bApplied) Check(module.m_nSent == nSentBefore);
    CheckUnique(run);
    Check(event.GetTransponderIndexSize() == 0);
  }
  return 0;
}
