/*
 * Turns result records, lists and client requests into message payloads and back. A record of
 * fixed size takes its room from the buffer in one piece and runs a single Transfer routine with a
 * writer or a reader, which keeps both directions in one layout. Lists start with a count that is
 * checked against the bytes left before memory is set aside for it. CResultRequest builds on these
 * helpers: Read decodes a payload according to the message id, and Write produces the matching
 * payload.
 */
#include "results/ResultMessages.h"

#include "kernel/MessageIds.h"
#include "model/BaseSection.h"
#include "results/RecordIO.h"
#include "results/ResultTime.h"
#include "results/SectionResult.h"

namespace {

// Marks the stream as a short read does.
bool FailShort(CZBBuffer& buffer) {
  // Moving to the end leaves nothing for a later read to pick up by mistake. The result is false
  // so that callers can return it directly.
  buffer.Seek(buffer.GetLength());
  buffer.SetFailed();
  return false;
}

// nSize has to be the number of bytes that Transfer moves: the reader checks no bounds and relies
// on the room asked for here.
template <class T>
bool ReadFixed(CZBBuffer& buffer, T& record, uint32_t nSize) {
  const uint8_t* p = buffer.IsFailed() ? nullptr : buffer.ReadSpace(nSize);
  if (!p) return FailShort(buffer);
  CRecordReader reader(p);
  record.Transfer(reader);
  return true;
}

template <class T>
void WriteFixed(CZBBuffer& buffer, T& record, uint32_t nSize) {
  // When the buffer gives no room nothing is written, and the caller gets no sign of it from here.
  if (uint8_t* p = buffer.WriteSpace(nSize)) {
    CRecordWriter writer(p);
    record.Transfer(writer);
  }
}

// A missing passing is sent as kNoTime, so the field keeps its place in the record.
int64_t MessageTimeOf(const CBasePassing* p) { return p ? p->GetTimeOfDay() : kNoTime; }

}  // namespace

void CResultPassingMessage::FillFrom(const CBasePassing& passing, uint32_t nRun, uint32_t nFlagsInForce,
                                     int64_t nRowTotal, int64_t nRowLastTimedTime, uint32_t nRowLapCount,
                                     uint32_t nRowLeaderLap) {
  nRunId = nRun;
  nPassingId = passing.GetId();
  nCompetitorId = passing.GetCompetitorId();
  nTimelineId = passing.GetTimelineId();
  // Packs three sources into one word: calculated bits from bit 8 up, the passing's own bits from
  // bit 0, and the flags in force as they are. With 0x02, 0x01 and 0x10000 the result is 0x10201.
  nFlags = static_cast<uint32_t>(passing.GetCalculatedBits()) << 8 | passing.GetBits() | nFlagsInForce;
  nPassingTime = passing.GetTimeOfDay();
  // Carries the row's total on by the time between its last timed passing and this one.
  nRunningTotal = TimeSum(nRowTotal, TimeDiff(nPassingTime, nRowLastTimedTime));
  nLapCount = nRowLapCount;
  nLeaderLap = nRowLeaderLap;
  nTransponder = static_cast<int32_t>(passing.GetTransponderNumber());
  nHits = passing.GetHits();
  nStrength = passing.GetStrength();
}

void CResultPassingMessage::Write(CZBBuffer& buffer) { WriteFixed(buffer, *this, kSize); }

bool CResultPassingMessage::Read(CZBBuffer& buffer) {
  // Decoded into a temporary, so a short buffer leaves this object as it was.
  CResultPassingMessage read;
  if (!ReadFixed(buffer, read, kSize)) return false;
  *this = read;
  return true;
}

// Does not set the run id; the caller fills it in or writes it separately. A missing entry passing
// is sent as id -1 and a missing section as 255.
void CResultSectionMessage::FillFrom(const CSectionResult& result, uint16_t nRowLapCount, uint16_t nRowLeaderLap) {
  nEntryPassingId = result.GetEntry() ? result.GetEntry()->GetId() : -1;
  nCompetitorId = result.GetCompetitorId();
  nSectionId = result.GetSection() ? result.GetSection()->GetId() : 255;
  nDuration = result.GetDuration();
  dSpeed = result.GetSpeed();
  nLapCount = nRowLapCount;
  nLeaderLap = nRowLeaderLap;
  nRaceTimeAtExit = result.GetRaceTimeAtExit();
  nEntryTime = MessageTimeOf(result.GetEntry());
  nExitTime = MessageTimeOf(result.GetExit());
}

void CResultSectionMessage::WriteAfterRunId(CZBBuffer& buffer) {
  // Four bytes less than the full record, because the run id already stands in the message.
  if (uint8_t* p = buffer.WriteSpace(kSize - 4)) {
    CRecordWriter writer(p);
    TransferAfterRunId(writer);
  }
}

void CResultSectionMessage::Write(CZBBuffer& buffer) { WriteFixed(buffer, *this, kSize); }

bool CResultSectionMessage::Read(CZBBuffer& buffer) {
  CResultSectionMessage read;
  if (!ReadFixed(buffer, read, kSize)) return false;
  *this = read;
  return true;
}

bool ReadLapList(CZBBuffer& buffer, std::vector<CLapRecord>& laps) {
  laps.clear();
  const uint32_t nCount = buffer.GetUInt();
  // Dividing the bytes left, instead of multiplying the count, keeps a huge count from
  // overflowing; once this has passed, the product below fits.
  if (buffer.IsFailed() || nCount > buffer.GetRemaining() / CLapRecord::kSize) return FailShort(buffer);
  const uint8_t* p = buffer.ReadSpace(nCount * CLapRecord::kSize);
  if (!p) return false;
  laps.resize(nCount);
  for (CLapRecord& lap : laps) {
    // Each record gets a new reader at its own start, and p moves on by the fixed size.
    CRecordReader reader(p);
    lap.Transfer(reader);
    p += CLapRecord::kSize;
  }
  return true;
}

bool ReadPassingList(CZBBuffer& buffer, std::vector<std::unique_ptr<CBasePassing>>& passings) {
  passings.clear();
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed() || nCount > buffer.GetRemaining() / CBasePassing::kBinarySize) return FailShort(buffer);
  // Filled apart from the caller's list and swapped in at the end, so the caller gets all passings
  // or an empty list.
  std::vector<std::unique_ptr<CBasePassing>> read;
  read.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    // The id comes first because the constructor needs it; Serialize reads on from behind it.
    auto p = std::make_unique<CBasePassing>(buffer.GetInt());
    p->Serialize(buffer, true);
    if (buffer.IsFailed()) return false;
    read.push_back(std::move(p));
  }
  passings.swap(read);
  return true;
}

// The run id stands in front of the record, where PeekResultRunId finds it. The address is left at
// 0.
std::unique_ptr<CMessage> MakeLapMessage(uint32_t nRunId, CLapRow& lap) {
  auto pMessage = std::make_unique<CMessage>(MSG_RESULT_LAP, 0, 0, 0);
  pMessage->WriteUInt(nRunId);
  lap.WriteRecord(*pMessage);
  return pMessage;
}

std::unique_ptr<CMessage> MakeResultPassingMessage(CResultPassingMessage& record) {
  auto pMessage = std::make_unique<CMessage>(MSG_RESULT_PASSING, 0, 0, 0);
  record.Write(*pMessage);
  return pMessage;
}

std::unique_ptr<CMessage> MakeSectionMessage(uint32_t nRunId, const CSectionResult& result, uint16_t nRowLapCount,
                                             uint16_t nRowLeaderLap) {
  auto pMessage = std::make_unique<CMessage>(MSG_RESULT_SECTION, 0, 0, 0);
  pMessage->WriteUInt(nRunId);
  result.WriteRecord(*pMessage, nRowLapCount, nRowLeaderLap);
  return pMessage;
}

std::unique_ptr<CMessage> CMergeRefreshMessage::Make(uint16_t nToModule, uint32_t nToProcess, int64_t nToComputer) {
  auto pMessage = std::make_unique<CMessage>(MSG_RESULT_MERGE_REFRESH, nToModule, nToProcess, nToComputer);
  // The 12 bytes must agree with the size used in Read below and with what Transfer moves.
  WriteFixed(*pMessage, *this, 12);
  return pMessage;
}

bool CMergeRefreshMessage::Read(CZBBuffer& buffer) {
  CMergeRefreshMessage read;
  if (!ReadFixed(buffer, read, 12)) return false;
  *this = read;
  return true;
}

bool CResultRequest::IsRequest(uint16_t nId) {
  switch (nId) {
    case MSG_RESULT_ROWS:
    case MSG_RESULT_LAP:
    case MSG_RESULT_ROWS_MODIFIED:
    case MSG_RESULT_UNSUBSCRIBE:
    case MSG_RUN_PASSINGS:
    case MSG_PASSINGS_ADDED:
    case MSG_RUN_PASSINGS_RELEASE: return true;
    default: return false;
  }
}

bool CResultRequest::Read(uint16_t nMessageId, CZBBuffer& payload, std::string* pError) {
  nId = nMessageId;
  nRunId = 0;
  laps.clear();
  passings.clear();
  // Every failure empties both lists, so a refused request holds no half-decoded laps or passings.
  // The id, and the run id once read, stay set.
  auto fail = [&](const char* pszReason) {
    laps.clear();
    passings.clear();
    if (pError) *pError = pszReason;
    return false;
  };
  if (!IsRequest(nMessageId)) return fail("not a request to a result table");
  payload.Rewind();
  if (!PeekResultRunId(payload, nRunId)) return fail("no run id");
  // PeekResultRunId does not move the position, so this steps over the same four bytes.
  payload.GetUInt();
  switch (nMessageId) {
    case MSG_RESULT_LAP: {
      CLapRecord lap;
      if (!lap.ReadClient(payload)) return fail("cut lap record");
      laps.push_back(lap);
      break;
    }
    case MSG_RESULT_ROWS_MODIFIED: {
      const uint32_t nCount = payload.GetUInt();
      if (payload.IsFailed()) return fail("no lap count");
      // Checked before the resize, so a false count cannot ask for more laps than the payload
      // could hold.
      if (nCount > payload.GetRemaining() / CLapRow::kClientRecordSize) return fail("more laps than bytes");
      laps.resize(nCount);
      for (CLapRecord& lap : laps)
        if (!lap.ReadClient(payload)) return fail("cut lap record");
      break;
    }
    case MSG_PASSINGS_ADDED:
      if (!ReadPassingList(payload, passings)) return fail("passing list does not decode");
      break;
    // The remaining requests consist of the run id alone.
    default: break;
  }
  if (payload.IsFailed()) return fail("cut payload");
  return true;
}

void CResultRequest::Write(CZBBuffer& payload) {
  payload.WriteUInt(nRunId);
  switch (nId) {
    case MSG_RESULT_LAP:
      // With no lap in the list the payload ends after the run id.
      if (!laps.empty()) laps.front().WriteClient(payload);
      break;
    case MSG_RESULT_ROWS_MODIFIED:
      payload.WriteUInt(static_cast<uint32_t>(laps.size()));
      for (CLapRecord& lap : laps) lap.WriteClient(payload);
      break;
    case MSG_PASSINGS_ADDED: {
      // Bare pointers for the writer; the passings stay owned by the request.
      std::vector<CBasePassing*> list;
      for (auto& p : passings) list.push_back(p.get());
      WritePassingList(payload, list);
      break;
    }
    default: break;
  }
}

// Reads the first four bytes, lowest first, without moving the read position: 2C 01 00 00 gives
// 300. A payload shorter than that leaves nRunId unchanged.
bool PeekResultRunId(const CZBBuffer& payload, uint32_t& nRunId) {
  if (payload.GetLength() < 4) return false;
  const uint8_t* p = payload.GetData();
  nRunId = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  return true;
}
