#pragma once
// The payloads of the results channel between a run's result table and its subscribers, and
// of the passing lists the table sends on the data channel. Each layout is stated once, in a
// Transfer routine that serves writing and reading alike (model/BinaryFields.h), and every
// sender, receiver and test goes through these.
//
// All payloads start with the u32 run id. Lap list: u32 count, then count lap records of 99
// bytes (CLapRow::WriteRecord). Passing list: u32 count, then count passings in their record
// form (82 bytes, id first).
//
// Readers take outside bytes: every count is checked against the bytes left, the stream's
// failure flag is tested, and a payload that does not decode whole gives nothing at all.
// Fixed-size records are moved as whole blocks (RecordIO.h): a list of 30,000 laps is written
// and read in about the time of a few copies of its bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"
#include "kernel/Message.h"
#include "model/BasePassing.h"
#include "results/LapRow.h"
#include "results/RecordIO.h"

class CSectionResult;

// MSG_RESULT_PASSING: one passing a result row processed, 52 bytes.
struct CResultPassingMessage {
  static constexpr uint32_t kSize = 52;

  uint32_t nRunId = 0;
  int32_t nPassingId = -1;
  int32_t nCompetitorId = -1;
  int32_t nTimelineId = -1;
  // (calculated bits << 8) | bits | flags in force.
  uint32_t nFlags = 0;
  int64_t nPassingTime = kNoTime;
  // The row's total time carried on to this passing; no time when the row has none.
  int64_t nRunningTotal = kNoTime;
  uint32_t nLapCount = 0;
  uint32_t nLeaderLap = 0;
  int32_t nTransponder = 0;
  uint16_t nHits = 0;
  uint16_t nStrength = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.UInt(nRunId);
    io.Int(nPassingId);
    io.Int(nCompetitorId);
    io.Int(nTimelineId);
    io.UInt(nFlags);
    io.Int64(nPassingTime);
    io.Int64(nRunningTotal);
    io.UInt(nLapCount);
    io.UInt(nLeaderLap);
    io.Int(nTransponder);
    io.UShort(nHits);
    io.UShort(nStrength);
  }

  // The passing's values, and the row's: running total = total + (passing time - the row's
  // last timed passing time), no time when either is missing.
  void FillFrom(const CBasePassing& passing, uint32_t nRun, uint32_t nFlagsInForce, int64_t nRowTotal,
                int64_t nRowLastTimedTime, uint32_t nRowLapCount, uint32_t nRowLeaderLap);
  void Write(CZBBuffer& buffer);
  // Whole or nothing: false (the record unchanged, the stream failed) when short.
  bool Read(CZBBuffer& buffer);
};

// MSG_RESULT_SECTION: one section exit, 60 bytes.
struct CResultSectionMessage {
  static constexpr uint32_t kSize = 60;

  uint32_t nRunId = 0;
  int32_t nEntryPassingId = -1;
  int32_t nCompetitorId = -1;
  // The section's 8-bit id, widened.
  int32_t nSectionId = 255;
  int64_t nDuration = kNoTime;
  double dSpeed = 0.0;
  uint16_t nLapCount = 0;
  uint16_t nLeaderLap = 0;
  int64_t nRaceTimeAtExit = kNoTime;
  int64_t nEntryTime = kNoTime;
  int64_t nExitTime = kNoTime;

  // The fields after the run id.
  template <class IO>
  void TransferAfterRunId(IO& io) {
    io.Int(nEntryPassingId);
    io.Int(nCompetitorId);
    io.Int(nSectionId);
    io.Int64(nDuration);
    io.Double(dSpeed);
    io.UShort(nLapCount);
    io.UShort(nLeaderLap);
    io.Int64(nRaceTimeAtExit);
    io.Int64(nEntryTime);
    io.Int64(nExitTime);
  }
  template <class IO>
  void Transfer(IO& io) {
    io.UInt(nRunId);
    TransferAfterRunId(io);
  }

  void FillFrom(const CSectionResult& result, uint16_t nRowLapCount, uint16_t nRowLeaderLap);
  void WriteAfterRunId(CZBBuffer& buffer);
  void Write(CZBBuffer& buffer);
  bool Read(CZBBuffer& buffer);
};

// Lap lists. The writer takes any range of CLapRow pointers (CObjectVector, std::vector) and
// makes room for the whole list at once.
template <class Laps>
void WriteLapList(CZBBuffer& buffer, const Laps& laps) {
  uint32_t nCount = 0;
  for (CLapRow* p : laps) nCount += p ? 1 : 0;
  buffer.WriteUInt(nCount);
  if (nCount > 0xFFFFFFFFu / CLapRecord::kSize) {
    buffer.SetFailed();
    return;
  }
  uint8_t* pOut = buffer.WriteSpace(nCount * CLapRecord::kSize);
  if (!pOut) return;
  for (CLapRow* p : laps) {
    if (!p) continue;
    CRecordWriter writer(pOut);
    p->GetRecord().Transfer(writer);
    pOut += CLapRecord::kSize;
  }
}
// The records' values; empty when the list does not read whole.
bool ReadLapList(CZBBuffer& buffer, std::vector<CLapRecord>& laps);

// Passing lists.
template <class Passings>
void WritePassingList(CZBBuffer& buffer, const Passings& passings) {
  uint32_t nCount = 0;
  for (CBasePassing* p : passings) nCount += p ? 1 : 0;
  buffer.WriteUInt(nCount);
  for (CBasePassing* p : passings)
    if (p) p->Serialize(buffer, false);
}
bool ReadPassingList(CZBBuffer& buffer, std::vector<std::unique_ptr<CBasePassing>>& passings);

// Notifications to subscribers, addressed to nobody (a client list addresses the copies).
// MSG_RESULT_ROWS, MSG_RESULT_ROWS_MODIFIED, MSG_RESULT_ROWS_REMOVED: run id, lap list.
template <class Laps>
std::unique_ptr<CMessage> MakeLapListMessage(uint16_t nId, uint32_t nRunId, const Laps& laps) {
  auto pMessage = std::make_unique<CMessage>(nId, 0, 0, 0);
  pMessage->WriteUInt(nRunId);
  WriteLapList(*pMessage, laps);
  return pMessage;
}
// MSG_RESULT_LAP: run id, one lap record.
std::unique_ptr<CMessage> MakeLapMessage(uint32_t nRunId, CLapRow& lap);
// MSG_RUN_PASSINGS, MSG_PASSINGS_ADDED, MSG_PASSING_MODIFIED: run id, passing list.
template <class Passings>
std::unique_ptr<CMessage> MakePassingListMessage(uint16_t nId, uint32_t nRunId, const Passings& passings) {
  auto pMessage = std::make_unique<CMessage>(nId, 0, 0, 0);
  pMessage->WriteUInt(nRunId);
  WritePassingList(*pMessage, passings);
  return pMessage;
}
std::unique_ptr<CMessage> MakeResultPassingMessage(CResultPassingMessage& record);
std::unique_ptr<CMessage> MakeSectionMessage(uint32_t nRunId, const CSectionResult& result, uint16_t nRowLapCount,
                                             uint16_t nRowLeaderLap);

// MSG_RESULT_MERGE_REFRESH, a merged classification's next step on the module's own queue.
struct CMergeRefreshMessage {
  uint32_t nMergeId = 0;
  int64_t nValue = 0;
  template <class IO>
  void Transfer(IO& io) {
    io.UInt(nMergeId);
    io.Int64(nValue);
  }
  std::unique_ptr<CMessage> Make(uint16_t nToModule, uint32_t nToProcess, int64_t nToComputer);
  bool Read(CZBBuffer& buffer);
};

// A request to a run's result table, read whole. The laps are the client records' values
// (no competitor id: -1).
struct CResultRequest {
  uint16_t nId = 0;
  uint32_t nRunId = 0;
  // MSG_RESULT_LAP: one; MSG_RESULT_ROWS_MODIFIED: the listed ones.
  std::vector<CLapRecord> laps;
  // MSG_PASSINGS_ADDED.
  std::vector<std::unique_ptr<CBasePassing>> passings;

  // The requests a table takes: MSG_RESULT_ROWS, MSG_RESULT_LAP, MSG_RESULT_ROWS_MODIFIED,
  // MSG_RESULT_UNSUBSCRIBE, MSG_RUN_PASSINGS, MSG_PASSINGS_ADDED, MSG_RUN_PASSINGS_RELEASE.
  static bool IsRequest(uint16_t nId);
  // The payload from its start. False with the reason, and the request empty, when the id is
  // no table request or the payload does not decode whole; bytes after a whole request are
  // left unread.
  bool Read(uint16_t nMessageId, CZBBuffer& payload, std::string* pError);
  // The same layout, written: for consoles, other modules and tests.
  void Write(CZBBuffer& payload);
};

// The run id that leads every results payload, for routing; false when the payload is shorter.
bool PeekResultRunId(const CZBBuffer& payload, uint32_t& nRunId);
