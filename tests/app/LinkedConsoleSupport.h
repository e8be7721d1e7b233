#pragma once
// A console linked to the built program over loopback, as the race tests drive it: it sends
// requests from its module, keeps everything that arrives by message id, and waits for what
// answers a request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "datamanager/DataProtocol.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"

namespace apptest {

class CLinkedConsole {
 public:
  static constexpr uint16_t kDataManager = 4;
  static constexpr uint16_t kResultManager = 5;

  explicit CLinkedConsole(int64_t nComputer = 0x00000A0B0C0D0E38, uint32_t nProcess = 3838, uint16_t nModule = 0x30)
      : m_nComputer(nComputer), m_nProcess(nProcess), m_nModule(nModule) {}

  // From the local address given (0: the system's choice).
  bool Link(uint16_t nPort, uint32_t nLocalAddress = 0) {
    if (!m_peer.Connect(nPort, nLocalAddress)) return false;
    if (!m_peer.SendHandshake(linktest::PeerHandshake(m_nComputer, m_nProcess, 3))) return false;
    return m_peer.ReadHandshake(m_server);
  }
  bool Send(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write) {
    CMessage request(nId, CModuleAddress(nModule, m_server.nProcessId, m_server.nComputerId));
    request.SetSource(CModuleAddress(m_nModule, m_nProcess, m_nComputer));
    request.m_nInnerId = ++m_nInnerId;
    if (write) write(request);
    return m_peer.SendFrame(request);
  }
  // Reads until the predicate holds; false when the link ended or the time is up.
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_ptr<CMessage> p = m_peer.ReadFrame(50);
      if (p && p->m_nId == MSG_LINK_KEEPALIVE && p->m_From.nModuleId == 0) {
        // Answered as a console's link does, so that a long read is never taken for silence.
        if (p->GetLength() > 0) {
          CMessage answer(MSG_LINK_KEEPALIVE, CModuleAddress(0, m_server.nProcessId, m_server.nComputerId));
          answer.SetSource(CModuleAddress(0, m_nProcess, m_nComputer));
          m_peer.SendFrame(answer);
        }
      } else if (p) {
        p->Rewind();
        m_seen[p->m_nId].push_back(std::move(p));
      } else if (m_peer.GetLastStatus() != platform::ESocketStatus::kTimeout) {
        return pred();
      }
    }
    return true;
  }
  // Sends and waits for the next message of the answer's id from the module.
  CMessage* Ask(uint16_t nModule, uint16_t nId, const std::function<void(CMessage&)>& write, uint16_t nAnswer) {
    const size_t nBefore = Seen(nAnswer).size();
    if (!Send(nModule, nId, write)) return nullptr;
    if (!PumpUntil([&] { return Seen(nAnswer).size() > nBefore; }, std::chrono::seconds(30))) return nullptr;
    return Seen(nAnswer)[nBefore].get();
  }
  std::vector<std::unique_ptr<CMessage>>& Seen(uint16_t nId) { return m_seen[nId]; }

  // The console's subscription to the Data Manager (hello and snapshot) and, given its protocol
  // word, to the Result Manager.
  bool Subscribe(uint32_t nResultProtocol = 0) {
    CMessage* pData = Ask(kDataManager, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); },
                          MSG_SUBSCRIBE);
    if (!pData || !Ask(kDataManager, MSG_ALL_DATA, nullptr, MSG_ALL_DATA)) return false;
    if (!nResultProtocol) return true;
    return Ask(kResultManager, MSG_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(1).WriteUInt(nResultProtocol); },
               MSG_SUBSCRIBE) != nullptr;
  }

 private:
  const int64_t m_nComputer;
  const uint32_t m_nProcess;
  const uint16_t m_nModule;
  linktest::CRawPeer m_peer;
  CLinkHandshake m_server;
  int64_t m_nInnerId = 0;
  std::map<uint16_t, std::vector<std::unique_ptr<CMessage>>> m_seen;
};

// The id an added object was given: the first word of its announcement, after the owner id
// when the object lives in a container.
inline int32_t IdOf(CMessage* p, bool bOwned = false) {
  if (!p) return -1;
  p->Rewind();
  if (bOwned) p->GetInt();
  return p->GetInt();
}

// A run's form for 65 (the id is ignored) and 66 (the run of that id takes the form).
inline std::function<void(CMessage&)> RunForm(int32_t nId, int32_t nEvent, const std::string& strName, uint16_t nFlags) {
  return [=](CMessage& m) {
    CBaseRun run;
    run.SetId(nId);
    run.SetName(strName);
    run.SetEventId(nEvent);
    run.SetType(CBaseRun::kTypeRace);
    run.SetFlags(nFlags);
    run.Serialize(m, false);
  };
}

struct SRaceIds {
  int32_t nTrack = -1;
  int32_t nEvent = -1;
  int32_t nRun = -1;
};

// What a timekeeper sets up from a console before a race: a track whose lap line is the
// decoder's timeline, an event on it, and the race, running (the current run) when its flags
// say so.
inline SRaceIds SetUpRace(CLinkedConsole& console, int32_t nLapLine, uint16_t nRunFlags) {
  SRaceIds ids;
  ids.nTrack = IdOf(console.Ask(CLinkedConsole::kDataManager, MSG_TRACK_ADDED, [](CMessage& m) {
    CBaseTrack track;
    track.SetName("Velodrome");
    track.SetLength(0.25);
    track.Serialize(m, false);
  }, MSG_TRACK_ADDED));
  if (ids.nTrack <= 0) return ids;
  console.Ask(CLinkedConsole::kDataManager, MSG_TIMELINE_ADDED, [&](CMessage& m) {
    m.WriteInt(ids.nTrack);
    CBaseTimeline line;
    line.SetId(static_cast<uint32_t>(nLapLine));
    line.SetName("Finish");
    line.SetFlags(0x02);
    line.Serialize(m, false);
  }, MSG_TIMELINE_ADDED);
  ids.nEvent = IdOf(console.Ask(CLinkedConsole::kDataManager, MSG_EVENT_ADDED, [&](CMessage& m) {
    CBaseEvent event;
    event.SetName("Capture Cup");
    event.SetParentId(-1);
    event.SetTrackId(ids.nTrack);
    event.Serialize(m, false);
  }, MSG_EVENT_ADDED));
  if (ids.nEvent == -1) return ids;
  ids.nRun = IdOf(console.Ask(CLinkedConsole::kDataManager, MSG_RUN_ADDED, RunForm(0, ids.nEvent, "Race", nRunFlags),
                              MSG_RUN_ADDED));
  return ids;
}

}  // namespace apptest
