// Arbitrary messages for the Result Manager, whose data client is bound and holds a snapshot
// of two tracks, two events, three runs, a merge, a translation, a championship and settings,
// and which has a full and a basic console subscribed. What it sends is captured. The input is
// a script of steps, each led by one byte:
// - 0: a module announced stopped or started: address selector, active byte;
// - otherwise a message: source selector (0 the full console, 1 the basic one, 2 a console
//   that never subscribed, 3 the Data Manager, 4 the module itself, 5 another server's Result
//   Manager), id selector (below 0xF0 a known id, else a raw u16 id follows), u16 inner id,
//   u16 length and that many payload bytes.
// A console that never subscribed must never be answered nor have anything sent on its behalf.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/Data.h"
#include "foundation/DebugPrint.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "model/BaseTrack.h"
#include "results/ResultManager.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0101;
constexpr uint32_t kOwnProcess = 4242;

const CModuleAddress kSources[] = {{0x21, kOwnProcess, kOwnComputer}, {0x22, kOwnProcess, kOwnComputer},
                                   {0x23, kOwnProcess, kOwnComputer}, {4, kOwnProcess, kOwnComputer},
                                   {5, kOwnProcess, kOwnComputer},    {5, 77, 0x2222}};
const CModuleAddress kSelf(5, kOwnProcess, kOwnComputer);
constexpr size_t kUnlisted = 2;

const uint16_t kKnownIds[] = {
    MSG_SUBSCRIBE,        MSG_UNSUBSCRIBE,       MSG_ALL_DATA,          MSG_BACKUP,
    MSG_FIELD_ADDED,      MSG_FIELD_REMOVED,     MSG_TRACK_ADDED,       MSG_TRACK_MODIFIED,
    MSG_TIMELINE_ADDED,   MSG_EVENT_ADDED,       MSG_EVENT_MODIFIED,    MSG_EVENT_SUBSCRIBE,
    MSG_EVENT_RELEASE,    MSG_RUN_ADDED,         MSG_RUN_MODIFIED,      MSG_RANGE_ADDED,
    MSG_RANGE_MODIFIED,   MSG_RANGE_REMOVED,     MSG_RUN_SUBSCRIBE,     MSG_RUN_RELEASE,
    MSG_MERGE_ADDED,      MSG_MERGE_MODIFIED,    MSG_MERGE_SUBSCRIBE,   MSG_MERGE_RELEASE,
    MSG_RUN_PASSINGS,     MSG_PASSINGS_ADDED,    MSG_RUN_PASSINGS_RELEASE, MSG_TX_TRANSLATION_ADDED,
    MSG_TX_TRANSLATION_REMOVED, MSG_CHAMPIONSHIP_ADDED, MSG_OPTION_ADDED, MSG_OPTION_MODIFIED,
    MSG_OPTION_REMOVED,   MSG_EVENT_GROUPS_EXPORT, MSG_CATEGORY_ADDED,  MSG_RESULT_ROWS,
    MSG_RESULT_ROWS_REMOVED, MSG_RESULT_UNSUBSCRIBE, MSG_RESULT_MERGE_REFRESH, MSG_VIEW_LIST,
    MSG_VIEW_OPEN,        MSG_VIEW_CLOSE};

class CCapturingManager : public CResultManager {
 public:
  explicit CCapturingManager(SResultManagerSetup setup)
      : CResultManager(std::move(setup)), m_record(kModuleId, kOwnProcess, kOwnComputer, nullptr, nullptr) {
    m_pContainer = &m_record;
  }
  ~CCapturingManager() override { m_pContainer = nullptr; }
  using CResultManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage) m_nSent++;
    delete pMessage;
  }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}

  size_t m_nSent = 0;

 private:
  CModuleContainer m_record;
};

std::unique_ptr<CMessage> Message(const CModuleAddress& from, uint16_t nId) {
  auto p = std::make_unique<CMessage>(nId, kSelf);
  p->SetSource(from);
  return p;
}

void Deliver(CCapturingManager& module, std::unique_ptr<CMessage> p) {
  p->Rewind();
  module.HandleMessage(*p);
}

void WriteSnapshot(CZBBuffer& b) {
  for (int i = 0; i < 4; ++i) b.WriteUInt(0);
  b.WriteUInt(2);
  for (int32_t nId : {1, 2}) {
    CBaseTrack track;
    track.SetId(nId);
    track.SetName("Track");
    track.Serialize(b, false);
    b.WriteUInt(0).WriteUInt(0);
  }
  b.WriteUInt(2);
  for (uint32_t nId : {0x80000001u, 0x80000002u}) {
    CBaseEvent event;
    event.SetId(static_cast<int32_t>(nId));
    event.SetTrackId(static_cast<int32_t>(nId & 3));
    event.Serialize(b, false);
  }
  b.WriteUInt(3);
  for (int32_t nId : {0x40000001, 0x40000002, 0x40000003}) {
    CBaseRun run;
    run.SetId(nId);
    run.SetEventId(static_cast<int32_t>(0x80000001u));
    run.Serialize(b, false);
    b.WriteUInt(1).WriteInt(1).WriteInt(9).WriteInt(0);
  }
  b.WriteUInt(1);
  CBaseMerge merge;
  merge.SetId(0x20000001);
  merge.Serialize(b, false);
  b.WriteInt(1).WriteInt(1234).WriteString("12");
  b.WriteInt(1).WriteInt(7).WriteString("").WriteString("Cup").WriteString("");
  CParameters settings;
  settings.Set("result_format", "1");
  settings.WriteValues(b);
}

struct SReader {
  const uint8_t* p;
  size_t n;
  bool Byte(uint8_t& v) {
    if (!n) return false;
    v = *p++;
    --n;
    return true;
  }
  bool UShort(uint16_t& v) {
    uint8_t a, b;
    if (!Byte(a) || !Byte(b)) return false;
    v = static_cast<uint16_t>(a | b << 8);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  SetDebugOutputEnabled(false);
  SResultManagerSetup setup;
  setup.strHostName = "rm-host";
  CCapturingManager module(setup);
  module.OnStart();
  const CModuleAddress dm = kSources[3];
  module.OnModuleAnnounced(dm.nModuleId, dm.nProcessId, dm.nComputerId, 1);
  auto pHello = Message(dm, MSG_SUBSCRIBE);
  pHello->WriteString("dm-host");
  Deliver(module, std::move(pHello));
  auto pSnapshot = Message(dm, MSG_ALL_DATA);
  WriteSnapshot(*pSnapshot);
  Deliver(module, std::move(pSnapshot));
  for (uint32_t nFull : {1u, 0u}) {
    auto p = Message(kSources[nFull ? 0 : 1], MSG_SUBSCRIBE);
    p->WriteUInt(nFull).WriteUInt(CResultManager::kProtocolVersion);
    Deliver(module, std::move(p));
  }
  if (!module.IsDataReady()) std::abort();

  SReader in{pData, nSize};
  uint8_t nStep = 0;
  while (in.Byte(nStep)) {
    if (nStep == 0) {
      uint8_t nWho = 0, nActive = 0;
      if (!in.Byte(nWho) || !in.Byte(nActive)) break;
      const CModuleAddress& who = kSources[nWho % (sizeof kSources / sizeof kSources[0])];
      // The unlisted console stays unlisted: its departure is never announced.
      if (&who == &kSources[kUnlisted]) continue;
      module.OnModuleAnnounced(who.nModuleId, who.nProcessId, who.nComputerId, nActive & 1);
      continue;
    }
    uint8_t nSource = 0, nIdSelector = 0;
    uint16_t nId = 0, nInner = 0, nLength = 0;
    if (!in.Byte(nSource) || !in.Byte(nIdSelector)) break;
    if (nIdSelector < 0xF0) {
      nId = kKnownIds[nIdSelector % (sizeof kKnownIds / sizeof kKnownIds[0])];
    } else if (!in.UShort(nId)) {
      break;
    }
    if (!in.UShort(nInner) || !in.UShort(nLength)) break;
    const size_t nTake = nLength < in.n ? nLength : in.n;
    const size_t nWhich = nSource % (sizeof kSources / sizeof kSources[0]);
    // The unlisted console never subscribes.
    if (nWhich == kUnlisted && nId == MSG_SUBSCRIBE) nId = MSG_ALL_DATA;
    auto pMessage = Message(kSources[nWhich], nId);
    pMessage->m_nInnerId = nInner;
    pMessage->WriteBytes(in.p, static_cast<uint32_t>(nTake));
    in.p += nTake;
    in.n -= nTake;
    const size_t nSentBefore = module.m_nSent;
    pMessage->Rewind();
    std::unique_ptr<CMessage> pReply = module.HandleMessage(*pMessage);
    if (nWhich == kUnlisted && (pReply || module.m_nSent != nSentBefore)) std::abort();
  }
  return 0;
}
