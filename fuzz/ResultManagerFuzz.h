#pragma once
// A Result Manager driven on the fuzzer's thread, as the result harnesses share it: the module
// with the test's own address, messages delivered to it as if from the Data Manager or a
// console, and a snapshot of one race (kRun) on a track with a lap line ("Finish", timeline 1)
// and a split ("Split", timeline 2) of an event.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/Message.h"
#include "kernel/ModuleContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/ResultManager.h"

namespace resultfuzz {

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0101;
constexpr uint32_t kOwnProcess = 4242;
constexpr int32_t kRun = 0x40000001;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kStart = 10LL * 3600 * kSecond;
const CModuleAddress kSelf(5, kOwnProcess, kOwnComputer);
const CModuleAddress kDataManager(4, kOwnProcess, kOwnComputer);
const CModuleAddress kConsole(0x21, kOwnProcess, kOwnComputer);

// Keeps what it sends when asked to, else drops it.
class CCapturingManager : public CResultManager {
 public:
  explicit CCapturingManager(SResultManagerSetup setup, bool bKeepSent = false)
      : CResultManager(std::move(setup)),
        m_bKeepSent(bKeepSent),
        m_record(kModuleId, kOwnProcess, kOwnComputer, nullptr, nullptr) {
    m_pContainer = &m_record;
  }
  ~CCapturingManager() override { m_pContainer = nullptr; }
  using CResultManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override {
    if (m_bKeepSent && pMessage)
      m_sent.emplace_back(pMessage);
    else
      delete pMessage;
  }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}

  std::vector<std::unique_ptr<CMessage>> m_sent;

 private:
  bool m_bKeepSent;
  CModuleContainer m_record;
};

inline std::unique_ptr<CMessage> Deliver(CCapturingManager& module, const CModuleAddress& from, uint16_t nId,
                                         const std::vector<uint8_t>& payload) {
  CMessage message(nId, kSelf);
  message.SetSource(from);
  message.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  message.Rewind();
  return module.HandleMessage(message);
}

template <class Write>
std::vector<uint8_t> Payload(Write write) {
  CZBBuffer b;
  write(b);
  return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength());
}

inline void WriteSnapshot(CZBBuffer& b) {
  for (int i = 0; i < 4; ++i) b.WriteUInt(0);
  CBaseTrack track;
  track.SetId(1);
  track.SetLength(1.0);
  track.SetPhotocellTimeout(400);
  track.SetPhotocellSeparation(20);
  b.WriteUInt(1);
  track.Serialize(b, false);
  b.WriteUInt(2);
  for (int32_t nId : {1, 2}) {
    CBaseTimeline timeline;
    timeline.SetId(nId);
    timeline.SetOrder(static_cast<uint8_t>(nId - 1));
    timeline.SetFlags(nId == 1 ? 0x02 : 0x00);
    timeline.SetName(nId == 1 ? "Finish" : "Split");
    timeline.Serialize(b, false);
  }
  b.WriteUInt(0);
  CBaseEvent event;
  event.SetId(static_cast<int32_t>(0x80000001u));
  event.SetTrackId(1);
  b.WriteUInt(1);
  event.Serialize(b, false);
  CBaseRun run;
  run.SetId(kRun);
  run.SetEventId(static_cast<int32_t>(0x80000001u));
  run.SetType(CBaseRun::kTypeRace);
  run.SetMinimumLapTime(0);
  run.SetFlags(CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings | CBaseRun::kFlagStartFlag);
  b.WriteInt(1);
  run.Serialize(b, false);
  b.WriteUInt(0);
  b.WriteUInt(0);
  b.WriteInt(0);
  b.WriteInt(0);
  CParameters settings;
  settings.WriteValues(b);
}

// The race as the Data Manager announces it changed: its type and its flags (bit 0 running,
// 1 start flag, 2 staggered, 3 no automatic finish, 4 count from green).
inline std::unique_ptr<CMessage> DeliverRaceChange(CCapturingManager& module, uint8_t nType, uint8_t nFlags,
                                                   uint32_t nDateTime) {
  CBaseRun run;
  run.SetId(kRun);
  run.SetEventId(static_cast<int32_t>(0x80000001u));
  run.SetType(nType);
  run.SetMinimumLapTime(0);
  uint16_t nRunFlags = CBaseRun::kFlagAlways | CBaseRun::kFlagPassings;
  if (nFlags & 1) nRunFlags |= CBaseRun::kFlagCurrent;
  if (nFlags & 2) nRunFlags |= CBaseRun::kFlagStartFlag;
  if (nFlags & 4) nRunFlags |= CBaseRun::kFlagStartStaggered;
  if (nFlags & 8) nRunFlags |= 0x0080;
  if (nFlags & 16) nRunFlags |= CBaseRun::kFlagCountFromGreen;
  run.SetFlags(nRunFlags);
  run.SetDateTime(nDateTime);
  return Deliver(module, kDataManager, MSG_RUN_MODIFIED, Payload([&](CZBBuffer& b) { run.Serialize(b, false); }));
}

// The module started, subscribed to the Data Manager with the snapshot, and a console
// subscribed as a full client.
inline void Start(CCapturingManager& module) {
  module.OnStart();
  module.OnModuleAnnounced(kDataManager.nModuleId, kDataManager.nProcessId, kDataManager.nComputerId, 1);
  Deliver(module, kDataManager, MSG_SUBSCRIBE, Payload([](CZBBuffer& b) { b.WriteString("dm-host"); }));
  Deliver(module, kDataManager, MSG_ALL_DATA, Payload(WriteSnapshot));
  Deliver(module, kConsole, MSG_SUBSCRIBE,
          Payload([](CZBBuffer& b) { b.WriteUInt(1).WriteUInt(CResultManager::kProtocolVersion); }));
}

}  // namespace resultfuzz
