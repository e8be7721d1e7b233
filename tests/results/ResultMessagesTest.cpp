// The result messages: byte layouts of the records, round trips, and readers that refuse
// what does not decode whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/MessageIds.h"
#include "model/BaseSection.h"
#include "results/ResultMessages.h"
#include "results/SectionResult.h"
#include "tests/results/ResultsTestSupport.h"

using resultstest::kSecond;
using resultstest::MakePassing;

namespace {

// Times count microseconds: 36000 s is 36,000,000,000, or 0x861C46800, which the expected byte
// strings below spell as 0068c46108000000, lowest byte first.
constexpr int64_t kT = 36000 * kSecond;
// Different end bytes make a wrong byte order show at once: on the wire this is 01000040.
constexpr uint32_t kRunId = 0x40000001;

// Two lower-case digits per byte, in memory order, so a failed comparison shows the differing
// bytes and little-endian numbers read backwards. The pointer form lets a test check a slice of a
// payload.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
// Takes the whole buffer from nFrom on, whatever the read position is. nFrom must not exceed the
// length, since the difference is unsigned.
std::string Hex(const CZBBuffer& b, uint32_t nFrom = 0) { return Hex(b.GetData() + nFrom, b.GetLength() - nFrom); }

// Appends the decoded bytes to the caller's buffer and rewinds it, so the next read starts at the
// first byte. The string must hold hex digits only, two per byte; a single digit left at the end
// is ignored.
CZBBuffer& FromHex(CZBBuffer& b, const std::string& hex) {
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.WriteByte(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  b.Rewind();
  return b;
}

// Every field distinct: passing id, competitor id, transponder, driver, second transponder,
// timeline, flags, lap, leader lap, lap time, passing time, second passing time (none),
// elapsed, photocell time, rtc, utc, time offset (-0.25 s), hits, strength, noise, category,
// prime id.
const std::string kLapRecordHex =
    "04030201" "11000000" "efcdab00" "02" "02010000" "21000000" "03084100" "0501" "0701"
    "80c3c90100000000" "0068c46108000000" "ffffffffffffff7f" "00a3e11100000000" "0807060504030201"
    "1000000000000000" "2000000000000000" "702ffcff" "0c00" "5a00" "03" "07000000" "ff";

// Leaves out the competitor id on purpose: it is 0x11 after a full read but -1 after a client's
// record, so each caller checks it where it matters.
void ExpectFixtureValues(const CLapRecord& lap) {
  EXPECT_EQ(lap.nPassingId, 0x01020304);
  EXPECT_EQ(lap.nTransponder, 0xABCDEFu);
  EXPECT_EQ(lap.nDriver, 2);
  EXPECT_EQ(lap.nSecondTransponder, 0x102u);
  EXPECT_EQ(lap.nTimelineId, 0x21u);
  EXPECT_EQ(lap.nFlags, 0x410803u);
  EXPECT_EQ(lap.nLapNumber, 0x105);
  EXPECT_EQ(lap.nLeaderLap, 0x107);
  EXPECT_EQ(lap.nLapTime, 30 * kSecond);
  EXPECT_EQ(lap.nPassingTime, kT);
  EXPECT_EQ(lap.nSecondPassingTime, kNoTime);
  EXPECT_EQ(lap.nElapsedTime, 300 * kSecond);
  EXPECT_EQ(lap.nPhotocellTime, 0x0102030405060708);
  EXPECT_EQ(lap.nRtcTime, 0x10);
  EXPECT_EQ(lap.nUtcTime, 0x20);
  EXPECT_EQ(lap.nTimeOffset, -250000);
  EXPECT_EQ(lap.nHits, 12);
  EXPECT_EQ(lap.nStrength, 90);
  EXPECT_EQ(lap.nNoise, 3);
  EXPECT_EQ(lap.nCategoryId, 7);
  EXPECT_EQ(lap.nPrimeId, 255);
}

// Reads all 99 bytes, both ids included. The check is an EXPECT because gtest's ASSERT macros
// return without a value and can't stand in a function that returns one.
CLapRecord FixtureRecord() {
  CZBBuffer fixture;
  FromHex(fixture, kLapRecordHex);
  CLapRecord record;
  EXPECT_TRUE(record.Read(fixture));
  return record;
}

TEST(ResultMessages, LapRecordLayout) {
  // Two digits per byte: 99 bytes need 198 digits. A slip in the string stops the test here
  // instead of shifting every later field.
  ASSERT_EQ(kLapRecordHex.size(), 2u * CLapRow::GetSerializedSize());
  CZBBuffer in;
  FromHex(in, kLapRecordHex);
  // The caller reads passing id and competitor id, then the record.
  CLapRow lap;
  lap.SetPassingId(in.GetInt());
  lap.SetCompetitorId(in.GetInt());
  ASSERT_TRUE(lap.ReadRecord(in));
  EXPECT_EQ(in.GetRemaining(), 0u);
  ExpectFixtureValues(lap.GetRecord());
  EXPECT_EQ(lap.GetCompetitorId(), 0x11);
  // The accessors read the same values.
  EXPECT_EQ(lap.GetTimeOffset(), -250000);
  EXPECT_EQ(lap.GetLapNumber(), 0x105);

  CZBBuffer out;
  lap.WriteRecord(out);
  EXPECT_EQ(Hex(out), kLapRecordHex);

  // A client's record is the same without the competitor id.
  CZBBuffer client;
  lap.WriteClientRecord(client);
  EXPECT_EQ(client.GetLength(), CLapRow::kClientRecordSize);
  // Digits 0 to 7 are the passing id and 8 to 15 the competitor id, so joining the first 8 with
  // everything from 16 on gives the 95 bytes expected of a client.
  EXPECT_EQ(Hex(client), kLapRecordHex.substr(0, 8) + kLapRecordHex.substr(16));
  client.Rewind();
  CLapRecord read;
  ASSERT_TRUE(read.ReadClient(client));
  ExpectFixtureValues(read);
  // The client's bytes have no competitor id to read, so the field must say "none" and not 0,
  // which could pass for an id.
  EXPECT_EQ(read.nCompetitorId, -1);
}

// A record is taken over whole or not at all. The bytes start behind the two ids, where ReadRecord
// begins, and stop one short of the end, so nearly every field could be decoded before the failure
// shows.
TEST(ResultMessages, ACutLapRecordLeavesTheLapAlone) {
  CZBBuffer in;
  FromHex(in, kLapRecordHex.substr(16, 2 * (CLapRow::kRecordTailSize - 1)));
  CLapRow lap;
  lap.SetLapNumber(9);
  EXPECT_FALSE(lap.ReadRecord(in));
  EXPECT_TRUE(in.IsFailed());
  // The bytes hold lap 0x105 and transponder 0xABCDEF. Still finding 9 and 0 proves that nothing
  // was stored on the way to the failure.
  EXPECT_EQ(lap.GetLapNumber(), 9);
  EXPECT_EQ(lap.GetTransponder(), 0u);
}

TEST(ResultMessages, LapListsRoundTripAndRefuseCutOrOvercountedBytes) {
  CLapRow first;
  first.GetRecord() = FixtureRecord();
  CLapRow second;
  second.SetPassingId(77);
  // The null entry must be skipped and also left out of the count: three pointers give a count of
  // 2 and 8 + 2 * 99 = 206 bytes.
  std::vector<CLapRow*> laps = {&first, nullptr, &second};

  std::unique_ptr<CMessage> pMessage = MakeLapListMessage(MSG_RESULT_ROWS, kRunId, laps);
  EXPECT_EQ(pMessage->m_nId, MSG_RESULT_ROWS);
  ASSERT_EQ(pMessage->GetLength(), 8u + 2 * 99);
  EXPECT_EQ(Hex(pMessage->GetData(), 8), "0100004002000000");
  EXPECT_EQ(Hex(pMessage->GetData() + 8, 99), kLapRecordHex);

  pMessage->Rewind();
  EXPECT_EQ(pMessage->GetUInt(), kRunId);
  std::vector<CLapRecord> read;
  ASSERT_TRUE(ReadLapList(*pMessage, read));
  ASSERT_EQ(read.size(), 2u);
  ExpectFixtureValues(read[0]);
  EXPECT_EQ(read[1].nPassingId, 77);
  // Only the passing id was set on the second lap, so this shows that an unset time travels as
  // kNoTime and doesn't turn into 0.
  EXPECT_EQ(read[1].nElapsedTime, kNoTime);
  // Writing the decoded records again must give the same bytes, which also covers the fields that
  // are not compared one by one.
  CLapRow again0, again1;
  again0.GetRecord() = read[0];
  again1.GetRecord() = read[1];
  CZBBuffer again;
  again.WriteUInt(kRunId);
  WriteLapList(again, std::vector<CLapRow*>{&again0, &again1});
  EXPECT_EQ(Hex(again), Hex(*pMessage));

  // Every cut of the list fails whole.
  const uint32_t nLength = pMessage->GetLength();
  // n counts from the start of the message, and the first 4 bytes are the run id, which
  // ReadLapList doesn't read. The cuts therefore run from an empty buffer, without even a count,
  // to a list lacking its last byte.
  for (uint32_t n = 4; n < nLength; ++n) {
    CZBBuffer cut;
    cut.WriteBytes(pMessage->GetData() + 4, n - 4);
    cut.Rewind();
    // Starts with one element so that finding it empty proves that a failed read clears the
    // caller's vector, including a first lap that was decoded whole.
    std::vector<CLapRecord> partial(1);
    ASSERT_FALSE(ReadLapList(cut, partial)) << n;
    EXPECT_TRUE(partial.empty());
    EXPECT_TRUE(cut.IsFailed());
  }
  // A count beyond the bytes left is refused before anything is read.
  CZBBuffer hostile;
  hostile.WriteUInt(0xFFFFFFFF);
  // One complete record follows the count, so a reader that went lap by lap would get the first
  // one and fail only at the second.
  hostile.WriteBytes(pMessage->GetData() + 8, 99);
  hostile.Rewind();
  std::vector<CLapRecord> none;
  EXPECT_FALSE(ReadLapList(hostile, none));
  EXPECT_TRUE(none.empty());
}

TEST(ResultMessages, AnEmptyLapListIsTheCountZeroAfterTheRunId) {
  CObjectVector<CLapRow> empty;
  // The three kinds of list share one layout, so only the message id tells a receiver what to do
  // with the rows.
  for (uint16_t nId : {MSG_RESULT_ROWS, MSG_RESULT_ROWS_MODIFIED, MSG_RESULT_ROWS_REMOVED}) {
    std::unique_ptr<CMessage> pMessage = MakeLapListMessage(nId, kRunId, empty);
    EXPECT_EQ(Hex(*pMessage), "0100004000000000");
    EXPECT_EQ(pMessage->m_nId, nId);
  }
}

// A single lap follows the run id directly, with no count, and in the full form with the
// competitor id: 4 + 99 bytes.
TEST(ResultMessages, LapMessage) {
  CLapRow lap;
  lap.GetRecord() = FixtureRecord();
  std::unique_ptr<CMessage> pMessage = MakeLapMessage(kRunId, lap);
  EXPECT_EQ(pMessage->m_nId, MSG_RESULT_LAP);
  EXPECT_EQ(Hex(*pMessage), "01000040" + kLapRecordHex);
}

TEST(ResultMessages, ResultPassingLayout) {
  auto pPassing = MakePassing(5, kT, 0, 0x08);
  pPassing->SetCompetitorId(11);
  pPassing->SetTransponder(static_cast<int32_t>(0x20000000u | 1005));
  CResultPassingMessage record;
  // The running total is the total so far plus the time since the last timed passing: 600 s + (kT
  // - (kT - 10 s)) = 610 s.
  record.FillFrom(*pPassing, kRunId, 1u << 16, 600 * kSecond, kT - 10 * kSecond, 12, 13);
  std::unique_ptr<CMessage> pMessage = MakeResultPassingMessage(record);
  EXPECT_EQ(pMessage->m_nId, MSG_RESULT_PASSING);
  // The running total, 610,000,000, appears as 80dc5b2400000000. The transponder goes out as
  // ed030000, which is 1005: the 0x20000000 bit set above must not reach the receiver.
  EXPECT_EQ(Hex(*pMessage),
            "01000040" "05000000" "0b000000" "01000000" "00080100" "0068c46108000000" "80dc5b2400000000" "0c000000"
            "0d000000" "ed030000" "0c00" "5a00");
  pMessage->Rewind();
  CResultPassingMessage read;
  ASSERT_TRUE(read.Read(*pMessage));
  CZBBuffer again;
  read.Write(again);
  EXPECT_EQ(Hex(again), Hex(*pMessage));
  EXPECT_EQ(read.nRunningTotal, 610 * kSecond);
}

// If either input is missing there is no running total. kNoTime is the largest 64-bit value, so
// using it in the sum would overflow or give a time that looks real.
TEST(ResultMessages, ResultPassingWithoutTotalsCarriesNoTime) {
  auto pPassing = MakePassing(5, kT);
  const struct {
    int64_t nTotal;
    int64_t nLastTimed;
  } cases[] = {{kNoTime, kT - kSecond}, {600 * kSecond, kNoTime}, {kNoTime, kNoTime}};
  for (const auto& c : cases) {
    CResultPassingMessage record;
    record.FillFrom(*pPassing, kRunId, 0, c.nTotal, c.nLastTimed, 0, 0);
    EXPECT_EQ(record.nRunningTotal, kNoTime);
    CZBBuffer out;
    record.Write(out);
    // The running total starts at byte 28, behind five 4-byte fields and the 8-byte passing time.
    EXPECT_EQ(Hex(out.GetData() + 28, 8), "ffffffffffffff7f");
  }
}

TEST(ResultMessages, SectionLayout) {
  constexpr int64_t kT2 = 40000 * kSecond;
  CBaseSection section;
  section.SetId(6);
  section.SetLength(0.2);
  auto pEntry = MakePassing(1, kT2);
  auto pExit = MakePassing(2, kT2 + 7 * kSecond);
  CLapRow lap;
  // The lap is timed 3 s before the entry, so the exit comes 10 s after it. The race time at the
  // exit is then 100 s + 10 s = 110 s.
  lap.SetPassingTime(kT2 - 3 * kSecond);
  lap.SetElapsedTime(100 * kSecond);
  lap.SetLapState(CLapRow::kStateTimed);
  CSectionResult result(&section, 4);
  result.SetEntry(pEntry.get());
  result.SetExit(pExit.get(), &lap);
  std::unique_ptr<CMessage> pMessage = MakeSectionMessage(kRunId, result, 3, 4);
  EXPECT_EQ(pMessage->m_nId, MSG_RESULT_SECTION);
  // The duration is 7 s. The 8 bytes behind it are a double, the speed: 0.2 / 7 * 3600 = 102.857,
  // so a length in kilometres gives km/h. The two short numbers are the last arguments, 3 and 4,
  // and the race time at the exit comes before the entry and exit times.
  EXPECT_EQ(Hex(*pMessage),
            "01000040" "01000000" "04000000" "06000000" "c0cf6a0000000000" "6edbb66ddbb65940" "0300" "0400"
            "80778e0600000000" "00902f5009000000" "c05f9a5009000000");
  pMessage->Rewind();
  CResultSectionMessage read;
  ASSERT_TRUE(read.Read(*pMessage));
  EXPECT_EQ(read.nSectionId, 6);
  EXPECT_EQ(read.nRaceTimeAtExit, 110 * kSecond);
  CZBBuffer again;
  read.Write(again);
  EXPECT_EQ(Hex(again), Hex(*pMessage));

  // A section still open: no exit, no duration.
  CSectionResult open(&section, 4);
  open.SetEntry(pEntry.get());
  CResultSectionMessage fields;
  fields.FillFrom(open, 0, 0);
  EXPECT_EQ(fields.nExitTime, kNoTime);
  EXPECT_EQ(fields.nDuration, kNoTime);
}

// Cuts three fixed-size records at each length below their own: 52 bytes for a passing, 60 for a
// section and 12 for a merge refresh. The loop runs to the longest, and the shorter two drop out
// once n would give them whole.
TEST(ResultMessages, FixedRecordsRefuseEveryCut) {
  CResultPassingMessage passing;
  passing.nRunId = 9;
  CZBBuffer passingBytes;
  passing.Write(passingBytes);
  CResultSectionMessage section;
  section.nRunId = 9;
  CZBBuffer sectionBytes;
  section.Write(sectionBytes);
  CMergeRefreshMessage refresh;
  refresh.nMergeId = 0x20000003;
  refresh.nValue = -2;
  std::unique_ptr<CMessage> pRefresh = refresh.Make(5, 1, 2);
  EXPECT_EQ(pRefresh->m_nId, MSG_RESULT_MERGE_REFRESH);
  // The payload is just the 4-byte merge id and the 8-byte value; the arguments of Make don't
  // appear in it. The value -2 checks that the sign is kept over all 8 bytes.
  EXPECT_EQ(Hex(*pRefresh), "03000020feffffffffffffff");
  ASSERT_EQ(passingBytes.GetLength(), CResultPassingMessage::kSize);
  ASSERT_EQ(sectionBytes.GetLength(), CResultSectionMessage::kSize);
  for (uint32_t n = 0; n < 60; ++n) {
    auto cut = [n](const CZBBuffer& whole, CZBBuffer& part) {
      part.WriteBytes(whole.GetData(), std::min(n, whole.GetLength()));
      part.Rewind();
    };
    if (n < 52) {
      CZBBuffer part;
      cut(passingBytes, part);
      CResultPassingMessage read;
      // Differs from the 9 in the bytes, so a reader that stored fields before it knew the record
      // was whole would be caught.
      read.nRunId = 1;
      EXPECT_FALSE(read.Read(part));
      EXPECT_EQ(read.nRunId, 1u);
    }
    CZBBuffer part;
    cut(sectionBytes, part);
    CResultSectionMessage read;
    EXPECT_FALSE(read.Read(part));
    EXPECT_EQ(read.nRunId, 0u);
    if (n < 12) {
      CZBBuffer refreshPart;
      cut(*pRefresh, refreshPart);
      CMergeRefreshMessage readRefresh;
      EXPECT_FALSE(readRefresh.Read(refreshPart));
    }
  }
  pRefresh->Rewind();
  CMergeRefreshMessage readRefresh;
  ASSERT_TRUE(readRefresh.Read(*pRefresh));
  EXPECT_EQ(readRefresh.nMergeId, 0x20000003u);
  EXPECT_EQ(readRefresh.nValue, -2);
}

TEST(ResultMessages, PassingListsRoundTrip) {
  auto a = MakePassing(1, kT, 0x10, 0x11);
  a->SetPrimeCategoryId(7);
  a->SetPrimeId(1);
  // The correction is kept unsigned, so a negative one must come back with the same bit pattern.
  a->SetTimeCorrection(static_cast<uint32_t>(-5));
  auto b = MakePassing(2, kT + kSecond);
  std::vector<CBasePassing*> list = {a.get(), b.get()};
  std::unique_ptr<CMessage> pMessage = MakePassingListMessage(MSG_PASSINGS_ADDED, kRunId, list);
  ASSERT_EQ(pMessage->GetLength(), 8u + 2 * CBasePassing::kBinarySize);
  pMessage->Rewind();
  // Steps over the run id, since ReadPassingList starts at the count.
  pMessage->GetUInt();
  std::vector<std::unique_ptr<CBasePassing>> read;
  ASSERT_TRUE(ReadPassingList(*pMessage, read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->GetId(), 1);
  EXPECT_EQ(read[0]->GetPrimeCategoryId(), 7);
  EXPECT_EQ(read[0]->GetTimeCorrection(), static_cast<uint32_t>(-5));
  EXPECT_EQ(read[1]->GetTimeOfDay(), kT + kSecond);
  for (uint32_t n = 4; n < pMessage->GetLength(); ++n) {
    CZBBuffer cut;
    cut.WriteBytes(pMessage->GetData() + 4, n - 4);
    cut.Rewind();
    std::vector<std::unique_ptr<CBasePassing>> partial;
    ASSERT_FALSE(ReadPassingList(cut, partial)) << n;
    EXPECT_TRUE(partial.empty());
  }
}

// Requests: (id, payload) -> read or refused.
TEST(ResultMessages, RequestsRoundTrip) {
  for (uint16_t nId : {MSG_RESULT_ROWS, MSG_RESULT_LAP, MSG_RESULT_ROWS_MODIFIED, MSG_RESULT_UNSUBSCRIBE,
                       MSG_RUN_PASSINGS, MSG_PASSINGS_ADDED, MSG_RUN_PASSINGS_RELEASE}) {
    CResultRequest request;
    request.nId = nId;
    request.nRunId = kRunId;
    // MSG_RESULT_LAP carries exactly one lap and no count, while MSG_RESULT_ROWS_MODIFIED carries
    // a counted list, here with a default record as its second lap.
    if (nId == MSG_RESULT_LAP || nId == MSG_RESULT_ROWS_MODIFIED) {
      request.laps.push_back(FixtureRecord());
      if (nId == MSG_RESULT_ROWS_MODIFIED) request.laps.push_back(CLapRecord());
    }
    if (nId == MSG_PASSINGS_ADDED) {
      request.passings.push_back(MakePassing(3, kT));
      request.passings.push_back(MakePassing(4, kT + 1));
    }
    CMessage message(nId, 5, 0, 0);
    request.Write(message);
    CResultRequest read;
    std::string strError;
    // The test doesn't rewind the message first, as it does for the readers above: Read has to
    // accept a message just as it was written.
    ASSERT_TRUE(read.Read(nId, message, &strError)) << nId << " " << strError;
    EXPECT_EQ(read.nRunId, kRunId);
    EXPECT_EQ(read.laps.size(), request.laps.size());
    EXPECT_EQ(read.passings.size(), request.passings.size());
    if (nId == MSG_RESULT_LAP) {
      ExpectFixtureValues(read.laps[0]);
      // The request was filled with competitor 0x11, but requests use the client's form, so the id
      // is lost on the way and the payload is 4 + 95 bytes.
      EXPECT_EQ(read.laps[0].nCompetitorId, -1);
      EXPECT_EQ(message.GetLength(), 4u + CLapRow::kClientRecordSize);
    }
    CMessage again(nId, 5, 0, 0);
    read.Write(again);
    EXPECT_EQ(Hex(again), Hex(message)) << nId;
    // Every cut of it is dropped whole.
    for (uint32_t n = 0; n < message.GetLength(); ++n) {
      // These four requests carry nothing but the run id, so only cuts inside its 4 bytes have to
      // fail.
      if (n >= 4 && (nId == MSG_RESULT_ROWS || nId == MSG_RESULT_UNSUBSCRIBE || nId == MSG_RUN_PASSINGS ||
                     nId == MSG_RUN_PASSINGS_RELEASE))
        break;
      CMessage cut(nId, 5, 0, 0);
      cut.WriteBytes(message.GetData(), n);
      CResultRequest partial;
      EXPECT_FALSE(partial.Read(nId, cut, &strError)) << nId << " " << n;
      // A list cut inside its second item must not leave the first one behind, or a caller could
      // act on half a request.
      EXPECT_TRUE(partial.laps.empty());
      EXPECT_TRUE(partial.passings.empty());
    }
  }
}

TEST(ResultMessages, RequestsThatAreRefused) {
  std::string strError;
  {
    CMessage message(MSG_RESULT_ROWS_MODIFIED, 5, 0, 0);
    message.WriteUInt(kRunId);
    message.WriteUInt(2);  // two laps announced, one there
    CLapRow lap;
    lap.WriteClientRecord(message);
    CResultRequest request;
    EXPECT_FALSE(request.Read(message.m_nId, message, &strError));
    EXPECT_EQ(strError, "more laps than bytes");
  }
  {
    // The run id is whole here, so it is the message id that gets this refused: a result passing
    // is not among the requests.
    CMessage message(MSG_RESULT_PASSING, 5, 0, 0);
    message.WriteUInt(kRunId);
    CResultRequest request;
    EXPECT_FALSE(request.Read(message.m_nId, message, &strError));
  }
  {
    CMessage message(MSG_PASSINGS_ADDED, 5, 0, 0);
    message.WriteUInt(kRunId);
    // No bytes follow this count, so it has to be refused before it is used to read or reserve
    // anything.
    message.WriteUInt(0x7FFFFFFF);
    CResultRequest request;
    EXPECT_FALSE(request.Read(message.m_nId, message, &strError));
  }
  uint32_t nRunId = 0;
  CZBBuffer shortPayload;
  // Two bytes can't hold the 4-byte run id, so even the peek must report failure.
  shortPayload.WriteUShort(1);
  EXPECT_FALSE(PeekResultRunId(shortPayload, nRunId));
}

}  // namespace
