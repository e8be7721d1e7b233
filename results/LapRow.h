#pragma once
#include <cstdint>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "foundation/TimeText.h"

class CBaseCompetitor;
class CBaseCategory;
class CBasePassing;
class CBaseRun;
class CBaseTimeline;
class CBaseTrack;
class CResultRow;
class CSectionResult;
class CTheMatrix;

// The values of a lap record (the lap as the results channel carries it), in record order:
// 99 bytes whole, 95 in a client's form (without the competitor id).
struct CLapRecord {
  static constexpr uint32_t kSize = 99;
  static constexpr uint32_t kClientSize = 95;
  // The part after passing id and competitor id.
  static constexpr uint32_t kTailSize = 91;

  int32_t nPassingId = -1;
  int32_t nCompetitorId = -1;
  uint32_t nTransponder = 0;
  uint8_t nDriver = 255;
  uint32_t nSecondTransponder = 0;
  uint32_t nTimelineId = 255;
  uint32_t nFlags = 0;
  uint16_t nLapNumber = 0;
  uint16_t nLeaderLap = 0;
  int64_t nLapTime = kNoTime;
  int64_t nPassingTime = kNoTime;
  int64_t nSecondPassingTime = kNoTime;
  int64_t nElapsedTime = kNoTime;
  int64_t nPhotocellTime = kNoTime;
  int64_t nRtcTime = kNoTime;
  int64_t nUtcTime = kNoTime;
  // A correction in microseconds, signed: a passing moved earlier has a negative one.
  int32_t nTimeOffset = 0;
  uint16_t nHits = 0xFFFF;
  uint16_t nStrength = 0xFFFF;
  uint8_t nNoise = 255;
  int32_t nCategoryId = -1;
  uint8_t nPrimeId = 255;

  template <class IO>
  void TransferTail(IO& io) {
    io.UInt(nTransponder);
    io.Byte(nDriver);
    io.UInt(nSecondTransponder);
    io.UInt(nTimelineId);
    io.UInt(nFlags);
    io.UShort(nLapNumber);
    io.UShort(nLeaderLap);
    io.Int64(nLapTime);
    io.Int64(nPassingTime);
    io.Int64(nSecondPassingTime);
    io.Int64(nElapsedTime);
    io.Int64(nPhotocellTime);
    io.Int64(nRtcTime);
    io.Int64(nUtcTime);
    io.Int(nTimeOffset);
    io.UShort(nHits);
    io.UShort(nStrength);
    io.Byte(nNoise);
    io.Int(nCategoryId);
    io.Byte(nPrimeId);
  }
  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPassingId);
    io.Int(nCompetitorId);
    TransferTail(io);
  }
  template <class IO>
  void TransferClient(IO& io) {
    io.Int(nPassingId);
    TransferTail(io);
  }

  // The whole record, the client's form and the tail at the buffer's cursor. A reader takes
  // the record whole or, when fewer bytes are left, nothing (false, the stream failed).
  void Write(CZBBuffer& buffer);
  void WriteClient(CZBBuffer& buffer);
  bool Read(CZBBuffer& buffer);
  bool ReadClient(CZBBuffer& buffer);
  bool ReadTail(CZBBuffer& buffer);
};

// The result table's record of one passing it processed: a competitor's lap (lap number, lap
// time, elapsed race time, speed, the passings of the other timelines and the section results
// completed during the lap), a flag, a photocell passing, or the lap of a transponder that
// belongs to no competitor. Lap rows are what result subscribers receive and what the result
// views read.
//
// The run (flags, "minimumlaptime", categories, track) and the matrix are read, never changed,
// and must outlive the lap. The lap does not own the passings or section results its slots
// point to. Times are microseconds; kNoTime is no time and all arithmetic on times goes
// through TimeSum/TimeDiff.
//
// Flags word: bits 0-7 the passing's bits (0 ignored, 1 too-short lap, 2-4 kind); bits 8-15
// its calculated bits (bit 11 in the pit); bits 16-18 the flag state in force (0 timing not
// started, 1 category started, 2 yellow, 3 yellow not counting, 4 red); bits 19-21 the
// special flag (0 normal, 1 prime, 2 finish, 3 stop; for a competitor's lap 2 finishes the
// competitor, 3 is a lap after the finish); bit 22 the driver changed. A flag lap holds its
// calculated bits in bits 16-23 instead.
class CLapRow {
 public:
  // Passing kinds, bits 2-4 of a passing's bits.
  static constexpr uint8_t kKindTransponder = 0;
  static constexpr uint8_t kKindPhotocell1 = 1;
  static constexpr uint8_t kKindPhotocell2 = 2;
  static constexpr uint8_t kKindManual = 3;
  static constexpr uint8_t kKindFlag = 4;
  static constexpr uint8_t kKindNone = 5;
  static constexpr uint8_t kKindPhotocell3 = 6;
  static constexpr uint8_t kKindTimeTrialStart = 7;
  // Lap state bits.
  static constexpr uint32_t kStateCounts = 1;
  static constexpr uint32_t kStateBest = 2;
  static constexpr uint32_t kStateTimed = 4;
  // Bits of the flags word.
  static constexpr uint32_t kFlagIgnored = 0x01;
  static constexpr uint32_t kFlagTooShort = 0x02;
  static constexpr uint32_t kFlagPit = 0x800;
  static constexpr uint32_t kFlagDriverChanged = 0x400000;
  // Flag states and special flags.
  static constexpr uint8_t kFlagStateNotStarted = 0;
  static constexpr uint8_t kFlagStateStarted = 1;
  static constexpr uint8_t kFlagStateYellow = 2;
  static constexpr uint8_t kFlagStateYellowNC = 3;
  static constexpr uint8_t kFlagStateRed = 4;
  static constexpr uint8_t kSpecialNormal = 0;
  static constexpr uint8_t kSpecialPrime = 1;
  static constexpr uint8_t kSpecialFinish = 2;
  static constexpr uint8_t kSpecialStop = 3;
  // Run flag 0x0080: the run finishes by its flags alone, not automatically by time or laps.
  static constexpr uint16_t kRunFlagNoAutoFinish = 0x0080;
  // Photocell states.
  static constexpr uint32_t kPhotocellWaiting = 0;
  static constexpr uint32_t kPhotocellMatched = 1;
  static constexpr uint32_t kPhotocellUnmatched = 3;

  static constexpr uint32_t kRecordSize = CLapRecord::kSize;
  static constexpr uint32_t kClientRecordSize = CLapRecord::kClientSize;
  static constexpr uint32_t kRecordTailSize = CLapRecord::kTailSize;

  // A placeholder with no links and no slots.
  CLapRow();
  // A lap of a row (null for flags, photocells and transponders of no competitor) of the run:
  // Reset, then the competitor's id and category and the track's length.
  CLapRow(CResultRow* pRow, CBaseRun* pRun, CTheMatrix* pMatrix, const CBaseCompetitor* pCompetitor = nullptr);
  virtual ~CLapRow();
  CLapRow(const CLapRow&) = delete;
  CLapRow& operator=(const CLapRow&) = delete;

  // Every field to its default; the slots sized to the track's timeline count and non-pit
  // section count, all empty. Competitor, category and track length stay.
  void Reset();

  // A competitor's lap from its passing, the row's previous lap and reference lap (either may
  // be null) and the flags in force (bits 16-23 of the category's current flag lap).
  void BuildFromPassing(const CBasePassing& passing, const CLapRow* pPrev, uint32_t nFlagsInForce,
                        const CLapRow* pRef);
  // A flag, after the category's previous flag lap and its start flag lap (either may be null).
  void BuildFlagLap(const CBasePassing& passing, const CLapRow* pPrevFlag, const CLapRow* pCategoryStart);
  void BuildPhotocellLap(const CBasePassing& passing, uint32_t nFlagsInForce);
  void ComputeLapNumberAndTime(const CLapRow* pPrev);

  // Slot of the timeline's order index; an order beyond the slots (a timeline added since the
  // last Reset) is ignored.
  void SetTimelinePassing(const CBaseTimeline& timeline, CBasePassing* pPassing);
  // Ignored when the index is beyond the slots.
  void SetSectionResult(int nIndex, CSectionResult* pResult);
  void SetSecondTransponder(const CBasePassing& passing);
  void SetIgnored(bool bIgnored);
  void ResetElapsed() { m_record.nElapsedTime = 0; }
  void SetSpecialFlag(uint8_t nSpecial);

  uint8_t GetFlagState() const { return static_cast<uint8_t>(m_record.nFlags >> 16 & 7); }
  uint8_t GetSpecialFlag() const { return static_cast<uint8_t>(m_record.nFlags >> 19 & 7); }
  uint8_t GetKind() const { return static_cast<uint8_t>(m_record.nFlags >> 2 & 7); }
  bool IsIgnored() const { return (m_record.nFlags & kFlagIgnored) != 0; }
  bool Counts() const { return (m_nLapState & kStateCounts) != 0; }
  bool IsTimed() const { return (m_nLapState & kStateTimed) != 0; }
  bool MayBeBest() const { return (m_nLapState & kStateBest) != 0; }

  // Time of the passing in the timeline slot; no time when out of range or empty.
  int64_t GetTimelinePassingTime(int nIndex) const;
  CBasePassing* GetTimelinePassing(int nIndex) const;
  int GetTimelineSlotCount() const { return static_cast<int>(m_timelinePassings.size()); }
  // The slot; null when out of range.
  CSectionResult* GetSectionResultAt(int nIndex) const;
  int GetSectionSlotCount() const { return static_cast<int>(m_sectionResults.size()); }
  static uint32_t GetSerializedSize() { return kRecordSize; }

  // The lap record: passing id, competitor id, then the fields ReadRecord reads.
  void WriteRecord(CZBBuffer& buffer);
  // A client's lap record: the same without the competitor id.
  void WriteClientRecord(CZBBuffer& buffer);
  // The record's fields after passing id and competitor id (91 bytes). False, the lap
  // unchanged and the stream failed, when fewer bytes are left.
  bool ReadRecord(CZBBuffer& buffer);

  // The values the lap record carries.
  CLapRecord& GetRecord() { return m_record; }
  const CLapRecord& GetRecord() const { return m_record; }

  CBaseRun* GetRun() const { return m_pRun; }
  CResultRow* GetRow() const { return m_pRow; }
  CTheMatrix* GetMatrix() const { return m_pMatrix; }
  int32_t GetCompetitorId() const { return m_record.nCompetitorId; }
  void SetCompetitorId(int32_t n) { m_record.nCompetitorId = n; }
  double GetTrackLength() const { return m_dTrackLength; }
  int32_t GetPassingId() const { return m_record.nPassingId; }
  void SetPassingId(int32_t n) { m_record.nPassingId = n; }
  uint32_t GetTransponder() const { return m_record.nTransponder; }
  void SetTransponder(uint32_t n) { m_record.nTransponder = n; }
  uint32_t GetSecondTransponder() const { return m_record.nSecondTransponder; }
  uint8_t GetDriver() const { return m_record.nDriver; }
  void SetDriver(uint8_t n) { m_record.nDriver = n; }
  uint32_t GetTimelineId() const { return m_record.nTimelineId; }
  void SetTimelineId(uint32_t n) { m_record.nTimelineId = n; }
  int32_t GetCategoryId() const { return m_record.nCategoryId; }
  void SetCategoryId(int32_t n) { m_record.nCategoryId = n; }
  uint16_t GetHits() const { return m_record.nHits; }
  uint16_t GetStrength() const { return m_record.nStrength; }
  uint8_t GetNoise() const { return m_record.nNoise; }
  uint8_t GetPrimeId() const { return m_record.nPrimeId; }
  void SetPrimeId(uint8_t n) { m_record.nPrimeId = n; }
  uint16_t GetLapNumber() const { return m_record.nLapNumber; }
  void SetLapNumber(uint16_t n) { m_record.nLapNumber = n; }
  uint16_t GetLeaderLap() const { return m_record.nLeaderLap; }
  void SetLeaderLap(uint16_t n) { m_record.nLeaderLap = n; }
  int64_t GetPassingTime() const { return m_record.nPassingTime; }
  void SetPassingTime(int64_t n) { m_record.nPassingTime = n; }
  int64_t GetSecondPassingTime() const { return m_record.nSecondPassingTime; }
  int64_t GetRtcTime() const { return m_record.nRtcTime; }
  int64_t GetUtcTime() const { return m_record.nUtcTime; }
  int32_t GetTimeOffset() const { return m_record.nTimeOffset; }
  void SetTimeOffset(int32_t n) { m_record.nTimeOffset = n; }
  int64_t GetElapsedTime() const { return m_record.nElapsedTime; }
  void SetElapsedTime(int64_t n) { m_record.nElapsedTime = n; }
  int64_t GetLapTime() const { return m_record.nLapTime; }
  void SetLapTime(int64_t n) { m_record.nLapTime = n; }
  double GetSpeed() const { return m_dSpeed; }
  int64_t GetPhotocellTime() const { return m_record.nPhotocellTime; }
  void SetPhotocellTime(int64_t n) { m_record.nPhotocellTime = n; }
  uint32_t GetFlags() const { return m_record.nFlags; }
  void SetFlags(uint32_t n) { m_record.nFlags = n; }
  uint32_t GetLapState() const { return m_nLapState; }
  void SetLapState(uint32_t n) { m_nLapState = n; }
  uint32_t GetPhotocellState() const { return m_nPhotocellState; }
  void SetPhotocellState(uint32_t n) { m_nPhotocellState = n; }

 private:
  // The category the lap runs under, by the run's rule (-1 is the run's first category).
  const CBaseCategory* FindCategory() const;
  uint16_t GetRunFlags() const;

  CBaseRun* m_pRun = nullptr;
  CResultRow* m_pRow = nullptr;
  CTheMatrix* m_pMatrix = nullptr;
  double m_dTrackLength = 0.0;
  CLapRecord m_record;
  double m_dSpeed = 0.0;
  uint32_t m_nLapState = 0;
  uint32_t m_nPhotocellState = 0;
  std::vector<CBasePassing*> m_timelinePassings;
  std::vector<CSectionResult*> m_sectionResults;
};

// The slot counts of a track's laps: its timelines, and its sections between two non-pit
// timelines (those with a track-section index). 0 without a track.
int GetTrackTimelineSlotCount(CBaseTrack* pTrack);
int GetTrackSectionSlotCount(CBaseTrack* pTrack);
