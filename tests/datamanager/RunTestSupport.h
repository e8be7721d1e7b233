#pragma once
// What the run tests share: the Data Manager on the test's thread with its own lists, a run of
// the test's making that it names the current one, and the tracks, events, competitors and
// categories a run looks up, built through the requests a client would send.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PassingTestSupport.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitor.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMRange.h"
#include "datamanager/DMRun.h"
#include "model/BaseCategory.h"
#include "model/BaseEvent.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"

namespace runtest {

using namespace passingtest;

constexpr int32_t kRunId = 0x40000007;

struct SRange {
  int32_t nFirst, nLast, nTime;
  bool operator==(const SRange& o) const { return nFirst == o.nFirst && nLast == o.nLast && nTime == o.nTime; }
};

inline std::vector<SRange> RangesOf(CDMRun& run) {
  std::vector<SRange> out;
  for (CBaseRange* p = run.GetFirstRange(); p; p = run.GetNextRange()) out.push_back({p->GetFrom(), p->GetTo(), p->GetValue()});
  return out;
}

// A passing file of n records of MakePassing(i), each rewritten by the function first.
inline std::vector<uint8_t> FileOf(uint32_t n, const std::function<void(uint32_t, CDMPassing&)>& shape) {
  std::vector<uint8_t> bytes;
  PutWord(bytes, 0x04000000);
  bytes.resize(4 + static_cast<size_t>(n) * CDMPassing::kRecordSize);
  for (uint32_t i = 0; i < n; ++i) {
    std::unique_ptr<CDMPassing> p = MakePassing(i);
    p->SetId(static_cast<int32_t>(i));
    if (shape) shape(i, *p);
    p->WriteRecord(bytes.data() + 4 + static_cast<size_t>(i) * CDMPassing::kRecordSize);
  }
  return bytes;
}

class RunTest : public PassingFileTest {
 protected:
  void TearDown() override {
    if (m_pModule) m_pModule->m_pCurrentRun = nullptr;
    m_pRun.reset();
    PassingFileTest::TearDown();
  }
  CDMRun& MakeRun(int32_t nEventId = -1) {
    m_pRun = std::make_unique<CDMRun>(*m_pModule, m_pModule->GetFieldList(CDMFieldList::kCompetitorFields));
    m_pRun->SetId(kRunId);
    m_pRun->SetEventId(nEventId);
    m_pRun->ResolveEventAndTrack();
    return *m_pRun;
  }
  CDMRun& Run() { return *m_pRun; }
  // A request to the run, positioned after the run id, from the client (or the address given).
  std::unique_ptr<CMessage> ToRun(uint16_t nId, const std::function<void(CMessage&)>& write = nullptr,
                                  const CModuleAddress* pFrom = nullptr) {
    CMessage message(nId, CModuleAddress(CDataManager::kModuleId, 0, 0));
    message.SetSource(pFrom ? *pFrom : kClient);
    if (write) write(message);
    message.Rewind();
    return m_pRun->OnMessage(message);
  }
  SPassingPayload FollowPassings(const CModuleAddress* pFrom = nullptr) {
    std::unique_ptr<CMessage> pReply = ToRun(MSG_RUN_PASSINGS, nullptr, pFrom);
    EXPECT_NE(pReply, nullptr);
    return pReply ? DecodePassings(Payload(*pReply)) : SPassingPayload();
  }
  void AddRange(int32_t nFirst, int32_t nLast) {
    ToRun(MSG_RANGE_ADDED, [=](CMessage& m) { m.WriteInt(nFirst).WriteInt(nLast).WriteInt(0); });
  }

  // --- what a run looks up, through a client's requests
  // Announced to every client, not replied.
  uint32_t AddTrack() {
    m_pModule->m_sent.clear();
    m_pModule->Receive(kClient, MSG_TRACK_ADDED, [](CMessage& m) {
      CBaseTrack t;
      t.SetName("Track");
      t.Serialize(m, false);
    });
    const std::vector<SSeen> sent = Sent(MSG_TRACK_ADDED);
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? 0 : datatest::Words(sent.back().payload).front();
  }
  void AddTimeline(uint32_t nTrack, uint32_t nTimeline, uint8_t nFlags) {
    m_pModule->Receive(kClient, MSG_TIMELINE_ADDED, [=](CMessage& m) {
      m.WriteUInt(nTrack);
      CBaseTimeline t;
      t.SetId(static_cast<int32_t>(nTimeline));
      t.SetFlags(nFlags);
      t.Serialize(m, false);
    });
  }
  uint32_t AddEvent(const std::string& strName, int32_t nParent, int32_t nTrack, bool bFollow = true) {
    std::unique_ptr<CMessage> pReply = m_pModule->Receive(kClient, MSG_EVENT_ADDED, [=](CMessage& m) {
      CBaseEvent e;
      e.SetName(strName);
      e.SetParentId(nParent);
      e.SetTrackId(nTrack);
      e.Serialize(m, false);
    });
    EXPECT_NE(pReply, nullptr);
    const uint32_t nId = pReply ? datatest::Words(datatest::Bytes(*pReply)).front() : 0;
    // The automatic competitors come only from events whose containers are loaded.
    if (bFollow) m_pModule->Receive(kClient, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nId); });
    return nId;
  }
  // A category of the owner (event or run) through 305; its id from the announcement.
  int32_t AddCategory(uint32_t nOwner, const std::string& strName, int32_t nParent) {
    m_pModule->m_sent.clear();
    m_pModule->Receive(kClient, MSG_CATEGORY_ADDED, [=](CMessage& m) {
      m.WriteUInt(nOwner);
      CBaseCategory c;
      c.SetName(strName);
      c.SetParentId(nParent);
      c.Serialize(m, false);
    });
    const std::vector<SSeen> sent = Sent(MSG_CATEGORY_ADDED);
    return sent.empty() ? -1 : static_cast<int32_t>(datatest::Words(sent.back().payload).at(1));
  }
  // 98 to an event (through the module) or to the run, one competitor with these transponder
  // words and drivers.
  static void WriteCompetitor(CMessage& m, const std::vector<uint32_t>& transponders, int32_t nCategory, int nDrivers,
                              const std::string& strNumber) {
    m.WriteUInt(1);
    CDMCompetitor c(0);
    c.SetNumber(strNumber);
    c.SetCategory(nCategory);
    for (size_t i = 0; i < transponders.size(); ++i) c.SetTransponderAt(static_cast<int>(i), transponders[i]);
    for (int i = 0; i < nDrivers; ++i) c.SetDriver(static_cast<uint8_t>(i), "driver " + std::to_string(i));
    c.Serialize(m, false);
  }
  void AddEventCompetitor(uint32_t nEvent, std::vector<uint32_t> transponders, int32_t nCategory, int nDrivers = 0,
                          const std::string& strNumber = "7") {
    m_pModule->Receive(kClient, MSG_COMPETITOR_ADDED, [=](CMessage& m) {
      m.WriteUInt(nEvent);
      WriteCompetitor(m, transponders, nCategory, nDrivers, strNumber);
    });
  }
  void AddRunCompetitor(std::vector<uint32_t> transponders, int nDrivers = 0, const std::string& strNumber = "1") {
    ToRun(MSG_COMPETITOR_ADDED, [=](CMessage& m) { WriteCompetitor(m, transponders, -1, nDrivers, strNumber); });
  }

  std::unique_ptr<CDMRun> m_pRun;
};

}  // namespace runtest
