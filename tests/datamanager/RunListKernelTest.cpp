// A client of a Data Manager started by a real kernel, beside a stand-in decoder module: the
// client builds a timeline, an event and a run, starts the run and follows its passings; the
// decoder module's passings land in the run and reach the client; the client stops the run.
// The decoder module hears the current-run notice (24) after the load, the add, the start and
// the stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "PassingTestSupport.h"
#include "datamanager/DMRunList.h"
#include "model/BaseEvent.h"
#include "model/BaseTimeline.h"

namespace {

using namespace datatest;

class RunListKernelTest : public DataManagerKernelTest {
 protected:
  std::vector<uint8_t> Ask(uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    EXPECT_FALSE(answer.bNoAnswer) << nId;
    return answer.payload;
  }
  // The payloads of the notices 24 the decoder module received, once there are n of them.
  std::vector<uint32_t> Notices(size_t n) {
    std::vector<uint32_t> out;
    m_pDecoderSeen->WaitUntil([&](const std::vector<SSeen>& items) {
      out.clear();
      for (const SSeen& s : items)
        if (s.nId == MSG_DEC_RUN_FLAG && s.from.nModuleId == CDataManager::kModuleId) out.push_back(Words(s.payload).front());
      return out.size() >= n;
    });
    return out;
  }
  // 66 for the run with that option word.
  std::vector<uint8_t> Modify(uint32_t nRun, uint32_t nEvent, uint16_t nFlags) {
    return Ask(MSG_RUN_MODIFIED, [=](CMessage& m) {
      CBaseRun run;
      run.SetName("Final");
      run.SetEventId(static_cast<int32_t>(nEvent));
      run.SetFlags(nFlags);
      CZBBuffer form;
      run.Serialize(form, false);
      m.WriteUInt(nRun);
      m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
    });
  }
  int64_t m_nAsk = 0;
};

TEST_F(RunListKernelTest, AStartedRunTakesTheDecoderModulesPassingsUntilItIsStopped) {
  SSetup setup;
  setup.clients = {SClientOptions()};
  setup.bDecoderModule = true;
  StartKernel(setup);
  ASSERT_TRUE(Client(0).WaitSubscribed());
  EXPECT_EQ(Notices(1), (std::vector<uint32_t>{1}));

  // A finish line (timeline 1) on the default track 0, an event on it, a run of the event.
  Client(0).Send(MSG_TIMELINE_ADDED, [](CMessage& m) {
    CBaseTimeline timeline;
    timeline.SetId(1);
    timeline.SetName("Finish");
    m.WriteUInt(0);
    timeline.Serialize(m, false);
  });
  ASSERT_TRUE(Client(0).WaitReceived(MSG_TIMELINE_ADDED));
  const std::vector<uint8_t> event = Ask(MSG_EVENT_ADDED, [](CMessage& m) {
    CBaseEvent e;
    e.SetName("Spring Cup");
    e.SetTrackId(0);
    CZBBuffer form;
    e.Serialize(form, false);
    m.WriteUInt(0);
    m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
  });
  ASSERT_GE(event.size(), 4u);
  const uint32_t nEvent = Words(event).front();
  const std::vector<uint8_t> added = Ask(MSG_RUN_ADDED, [=](CMessage& m) {
    CBaseRun run;
    run.SetName("Final");
    run.SetEventId(static_cast<int32_t>(nEvent));
    CZBBuffer form;
    run.Serialize(form, false);
    m.WriteUInt(0);
    m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
  });
  ASSERT_GE(added.size(), 4u);
  const uint32_t nRun = Words(added).front();
  EXPECT_EQ(Notices(2), (std::vector<uint32_t>{1, 1}));

  // Started (no decoder follows UTC: passings are not wanted in UTC) and followed.
  Modify(nRun, nEvent, CDMRunList::kFlagRunning);
  EXPECT_EQ(Notices(3), (std::vector<uint32_t>{1, 1, 0}));
  const std::vector<uint8_t> followed = Ask(MSG_RUN_PASSINGS, [=](CMessage& m) { m.WriteInt(static_cast<int32_t>(nRun)); });
  EXPECT_EQ(Words(followed), (std::vector<uint32_t>{nRun, 0}));

  // Two passings on the finish line from the decoder module.
  PostAs(DecoderAddress(), MSG_DEC_PASSINGS, [](CMessage& m) {
    m.WriteUInt(0xFFFFFFFF).WriteUInt(2);
    for (int32_t nTransponder : {4711, 4712}) {
      CBasePassing passing(0);
      passing.SetTransponder(nTransponder);
      passing.SetTimelineId(1);
      passing.SetDecoderId(0x123456);
      passing.SetRtcTime(3600000000ll + nTransponder);
      passing.Serialize(m, false);
    }
  });
  ASSERT_TRUE(Client(0).WaitReceived(MSG_PASSINGS_ADDED));
  const passingtest::SPassingPayload landed =
      passingtest::DecodePassings(Client(0).Received(MSG_PASSINGS_ADDED).front().payload);
  ASSERT_TRUE(landed.bWhole);
  EXPECT_EQ(static_cast<uint32_t>(landed.nHead), nRun);
  ASSERT_EQ(landed.nCount, 2u);
  EXPECT_EQ(landed.passings[0]->GetTransponder(), 4711);
  EXPECT_EQ(landed.passings[1]->GetTimelineId(), 1);

  // Stopped: the range closes on the two passings, and passings are wanted in UTC again.
  const std::vector<uint8_t> stopped = Modify(nRun, nEvent, 0);
  EXPECT_EQ(Notices(4), (std::vector<uint32_t>{1, 1, 0, 1}));
  CZBBuffer b;
  b.WriteBytes(stopped.data(), static_cast<uint32_t>(stopped.size()));
  b.Seek(4);
  CBaseRun reply;
  reply.Serialize(b, true);
  EXPECT_EQ(reply.GetFlags() & (CDMRunList::kFlagRunning | CDMRunList::kFlagStarted), CDMRunList::kFlagStarted);
  const std::vector<uint8_t> snapshot = Ask(MSG_RUN_PASSINGS, [=](CMessage& m) { m.WriteInt(static_cast<int32_t>(nRun)); });
  EXPECT_EQ(passingtest::DecodePassings(snapshot).nCount, 2u);
}

}  // namespace
