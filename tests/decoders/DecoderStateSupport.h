#pragma once
// A fixture that scripts a decoder's life for the decoder list and its decoders, on the
// capturing Decoder Manager and record makers of DecoderHostStub.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DecoderHostStub.h"
#include "decoders/DecoderChannel.h"
#include "decoders/state/DecoderList.h"
#include "kernel/Message.h"
#include "model/BasePassing.h"

namespace statetest {

// The target (first i32) and decoder id of a routed command.
inline std::pair<int32_t, uint32_t> Target(CMessage& command) {
  SDecHeader h;
  EXPECT_TRUE(ReadDecMessage(command, h));
  return {h.nPort, h.nDecoderId};
}

// The passings of every MSG_DEC_PASSINGS sent so far, in order.
inline std::vector<std::unique_ptr<CBasePassing>> PassingsOf(const std::vector<CMessage*>& messages) {
  std::vector<std::unique_ptr<CBasePassing>> out;
  for (CMessage* m : messages) {
    m->Rewind();
    m->ClearFailed();
    EXPECT_EQ(0xFFFFFFFFu, m->GetUInt());
    const uint32_t n = m->GetUInt();
    for (uint32_t i = 0; i < n; ++i) {
      auto p = std::make_unique<CBasePassing>(m->GetInt());  // the holder reads the id
      p->Serialize(*m, true);
      out.push_back(std::move(p));
    }
    EXPECT_FALSE(m->IsFailed());
    EXPECT_EQ(0u, m->GetRemaining());
  }
  return out;
}

// The resend requests routed so far, as (first, last).
inline std::vector<std::pair<uint32_t, uint32_t>> Asked(const CFakeHost& h) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (CMessage* m : h.Commands(MSG_DEC_RESEND)) {
    SDecResendCommand c;
    EXPECT_TRUE(ReadsWhole(*m, c));
    out.emplace_back(c.nFirstId, c.nLastId);
  }
  return out;
}

// The passings of a MSG_DEC_PASSING_BATCH.
inline std::vector<std::unique_ptr<CBasePassing>> BatchOf(CMessage& m) {
  std::vector<std::unique_ptr<CBasePassing>> out;
  m.Rewind();
  m.ClearFailed();
  const uint32_t n = m.GetUInt();
  for (uint32_t i = 0; i < n; ++i) {
    auto p = std::make_unique<CBasePassing>(m.GetInt());
    p->Serialize(m, true);
    out.push_back(std::move(p));
  }
  EXPECT_FALSE(m.IsFailed());
  return out;
}

// The decoder list on a capturing host, with the steps of a decoder's life as one call each.
class CListTest : public ::testing::Test {
 protected:
  // As the Decoder Manager's start does: the computer's zone (the fake clock's central Europe).
  CListTest() {
    host.fnSyncNow = [this] { return list.HasSyncableTimeBase(); };
    list.UseComputerTimeZone();
    host.Clear();
  }

  void Feed(std::unique_ptr<CMessage> p) { EXPECT_TRUE(list.Dispatch(*p)) << p->m_nId; }

  // A decoder answers its version on the port: it is made and connected.
  CDecoder* Connect(int32_t nPort, uint32_t nId, int32_t nTimeline = 257) {
    Feed(Version(nPort, nId));
    if (nTimeline != 257) Feed(Timeline(nPort, nId, "line", static_cast<uint32_t>(nTimeline)));
    CDecoder* p = list.FindDecoder(nId);
    EXPECT_TRUE(p && p->IsConnected());
    return p;
  }
  // Its passings info (a decoder of another session: nothing to fetch) and a time answer
  // that gives it its clock offset: its passings count from here.
  void MakeReady(int32_t nPort, uint32_t nId, int64_t nRequest = 1'000'000'000'000, int64_t nRtc = 36'000'000'000) {
    Feed(PassingsInfo(nPort, nId, 0xFFFFFFFF, 0xFFFFFFFF));
    Feed(TimeRequestSent(nPort, nId, nRequest));
    Feed(Time(nPort, nId, nRequest, nRtc));
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) list.OnTimer();
  }

  CFakeHost host;
  CDecoderList list{host};
};

}  // namespace statetest
