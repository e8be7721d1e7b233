/*
 * Checks one ping box from the record that fills it to the texts and bytes it gives out. A box
 * takes its values through Read, which needs the buffer positioned at the first value, past port,
 * decoder id and code. UpdateActive then judges its age against a given time, and Write and
 * GetStatusText show the result. The client-side copy is fed from the bytes that Write made, so
 * both ends of that layout are held together.
 */
#include <gtest/gtest.h>

#include "decoders/DecoderChannel.h"
#include "decoders/PingBox.h"
#include "model/DMPingBox.h"
#include "foundation/TimeText.h"

namespace {

// 2024-03-05 14:07:09.250 on the program clock's scale.
constexpr int64_t kDay = 19787 * kOneDay;
// Times count in microseconds, so the 250000 is the .250 of the second.
constexpr int64_t kTime = kDay + 14 * kOneHour + 7 * kOneMinute + 9 * kOneSecond + 250000;

// Only the clock part of an expected status text comes from here; the tests spell out the date in
// brackets themselves.
std::string TimeOfDay(int64_t nTime) {
  char sz[48];
  return FormatTime(sz, sizeof sz, nTime, false, -1, false, 0, 0);
}

TEST(PingBox, NewBoxDefaults) {
  CPingBox box("PB7", 0x41813);
  // The two clocks start differently: a missing RTC time is kNoTime, while a missing UTC time is
  // 0.
  EXPECT_EQ(kNoTime, box.GetRtcTime());
  EXPECT_EQ(0, box.GetUtcTime());
  EXPECT_EQ(20, box.GetTemperature());
  EXPECT_FALSE(box.IsActive());
  box.UpdateActive(false, kTime);  // never heard
  EXPECT_FALSE(box.IsActive());
  // Temperature 20 tenths shows as 2 whole degrees; no time yet.
  EXPECT_EQ("C=PB7, T= (), S=0, T=2", box.GetStatusText());
}

TEST(PingBox, ActiveWithinThreeMinutesOfItsLastReport) {
  CPingBox box("PB7", 1);
  CMessage record(MSG_DEC_PINGBOX, 0, 0, 0);
  SDecPingBoxValues values;
  values.nRtcTime = kTime;
  values.nUtcTime = kTime - kOneHour;
  WriteDecPayload(record, values);
  record.Rewind();
  ASSERT_TRUE(box.Read(record));

  // The window is open at both ends and runs both ways: 179.9 s counts as active, exactly 180 s
  // does not, before or after the report. INT64_MIN lies so far off that a plain subtraction from
  // kTime would overflow.
  const std::vector<std::tuple<bool, int64_t, bool>> cases = {
      {false, kTime + 179'900'000, true},
      {false, kTime + 180'000'000, false},
      {false, kTime - 179'999'999, true},
      {false, kTime - 180'000'000, false},
      {true, kTime - kOneHour + 179'900'000, true},
      {true, kTime + 179'900'000, false},  // the UTC time is an hour earlier
      {false, INT64_MIN, false},
  };
  // One box serves all cases, so each call has to turn the state on or off afresh, whatever the
  // call before left.
  for (const auto& [bUtc, nNow, bActive] : cases) {
    box.UpdateActive(bUtc, nNow);
    EXPECT_EQ(bActive, box.IsActive()) << bUtc << " " << nNow;
  }
}

TEST(PingBox, ReadsTheRecordAfterItsCodeAndWritesItsClientForm) {
  SDecPingBoxRecord r;
  r.nPort = 7;
  r.nDecoderId = 0x41813;
  r.strCode = "PB7";
  r.values = {kTime, 0, 3, 60, 215, 2, 99, 1, 1};
  std::unique_ptr<CMessage> pMessage = MakeDecMessage(r);
  // The decoder list reads port, decoder id and code to find the box.
  pMessage->Rewind();
  // These reads must keep the record's order, since Read goes on from wherever they leave the
  // position.
  pMessage->GetInt();
  pMessage->GetUInt();
  CPingBox box(pMessage->GetString(), 0x41813);
  ASSERT_TRUE(box.Read(*pMessage));
  EXPECT_EQ(0u, pMessage->GetRemaining());
  box.SetTimeOffset(2 * kOneSecond);
  box.UpdateActive(false, kTime);

  CZBBuffer form;
  box.Write(form);
  CZBBuffer expected;
  // The time offset stands between the UTC time and the value here, though the record has no such
  // field.
  expected.WriteString("PB7").WriteInt(0x41813).WriteInt64(kTime).WriteInt64(0).WriteInt64(2 * kOneSecond);
  expected.WriteUShort(3).WriteUShort(60).WriteUShort(215).WriteByte(2).WriteInt(99).WriteByte(1).WriteByte(1);
  EXPECT_EQ(std::vector<uint8_t>(expected.GetData(), expected.GetData() + expected.GetLength()),
            std::vector<uint8_t>(form.GetData(), form.GetData() + form.GetLength()));

  // The clients' copy reads the form field by field.
  form.Rewind();
  CDMPingBox copy(form.GetString());
  ASSERT_TRUE(copy.Read(form));
  EXPECT_EQ(0u, form.GetRemaining());
  EXPECT_EQ("PB7", copy.GetCode());
  EXPECT_EQ(0x41813u, copy.GetDecoderId());
  EXPECT_EQ(kTime, copy.GetRtcTime());
  EXPECT_EQ(2 * kOneSecond, copy.GetTimeOffset());
  EXPECT_EQ(3, copy.GetValue());
  EXPECT_EQ(60, copy.GetStrength());
  // In tenths of a degree; the status text below cuts 215 to 21 rather than rounding it.
  EXPECT_EQ(215, copy.GetTemperature());
  EXPECT_EQ(2, copy.GetByte());
  EXPECT_EQ(99u, copy.GetCount());
  EXPECT_EQ(1, copy.GetByte2());
  EXPECT_TRUE(copy.IsActive());

  // With UTC 0 the status text uses the RTC time, plus the offset.
  EXPECT_EQ("C=PB7, T=" + TimeOfDay(kTime + 2 * kOneSecond) + " (05-03-24), S=60, T=21", box.GetStatusText());
}

TEST(PingBox, StatusTextUsesTheUtcTimeWhenThereIsOne) {
  CPingBox box("A", 1);
  CZBBuffer record;
  SDecPingBoxValues values;
  values.nRtcTime = kTime;
  // A full day apart, so the date alone tells which clock was used: 04-03-24 for UTC, 05-03-24 for
  // RTC.
  values.nUtcTime = kTime - kOneDay;
  WriteDecPayload(record, values);
  record.Rewind();
  ASSERT_TRUE(box.Read(record));
  EXPECT_EQ("C=A, T=" + TimeOfDay(kTime - kOneDay) + " (04-03-24), S=0, T=0", box.GetStatusText());
  // An offset that would overflow the time shows no time rather than a wrapped one.
  box.SetTimeOffset(INT64_MAX);
  EXPECT_EQ("C=A, T= (), S=0, T=0", box.GetStatusText());
}

TEST(PingBox, ShortRecordChangesNothing) {
  CPingBox box("A", 1);
  SDecPingBoxValues values;
  values.nRtcTime = kTime;
  values.nStrength = 70;
  CZBBuffer record;
  WriteDecPayload(record, values);
  CZBBuffer cut;
  // Just the last byte is missing, so the time and the strength of 70 are still whole in the
  // buffer. A Read that stored fields as it went would leave them in the box and fail the checks
  // below.
  cut.WriteBytes(record.GetData(), record.GetLength() - 1);
  cut.Rewind();
  EXPECT_FALSE(box.Read(cut));
  EXPECT_EQ(kNoTime, box.GetRtcTime());
  EXPECT_EQ(0, box.GetStrength());
}

}  // namespace
