#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/TimeText.h"

class CBaseCompetitor;
class CBasePassing;
class CBaseRun;
class CBaseSection;
class CBaseTimeline;
class CBaseTrack;
class CClientList;
class CDriverResult;
class CLapRow;
class CSectionResult;
class CTheMatrix;
class CTrackResult;
class CZBLogWriter;

// One competitor of one run inside the run's result table: the competitor's passings, one at a
// time and in time order, become laps, section results (open, best and current per section),
// best and second-best laps, totals with corrections, per-driver results, stints, timeline
// marks, the pit window and markers, and the row's state code. The table orders the rows and
// fills positions, gaps and bunch times.
//
// The row owns its laps (the open lap is always the last of them), its next lap, its driver
// results, stints and section results; the table's lists only point at them. The run, its
// track, the competitor, the matrix and the client list are read, never owned, and must
// outlive the row; the passings given to AddPassing must outlive the laps that hold them.
//
// Every vector indexed by a section's or timeline's order is sized when the row is recomputed
// and checked on every use: a timeline or section the track gained since (the Data Manager
// gives the orders) is skipped, and the rest of the passing goes on.
//
// MSG_RESULT_PASSING and MSG_RESULT_SECTION go to every client of the list unless messages
// are suppressed (while the table recalculates).
class CResultRow {
 public:
  // State codes.
  static constexpr uint8_t kStateNone = 0;
  static constexpr uint8_t kStateSamePosition = 1;
  static constexpr uint8_t kStateLappedTwice = 2;
  static constexpr uint8_t kStateLappedMore = 3;
  static constexpr uint8_t kStateGained = 4;
  static constexpr uint8_t kStateLost = 5;
  static constexpr uint8_t kStateFinished = 6;
  static constexpr uint8_t kStatePitLane = 7;
  static constexpr uint8_t kStatePitIn = 11;
  static constexpr uint8_t kStatePitOut = 12;
  // Markers.
  static constexpr uint8_t kMarkerNormal = 15;
  static constexpr uint8_t kMarkerJustCompleted = 16;
  static constexpr uint8_t kMarkerInBunch = 23;
  static constexpr uint8_t kMarkerPitIn = 11;
  static constexpr uint8_t kMarkerPitOut = 18;
  // Timeline flags.
  static constexpr uint8_t kTimelineLapLine = 0x02;
  static constexpr uint8_t kTimelinePitLane = 0x04;
  static constexpr uint8_t kTimelinePitIn = 0x08;
  static constexpr uint8_t kTimelinePitOut = 0x10;
  static constexpr uint8_t kTimelineNoMarkBefore = 0x20;
  // A pit passing keeps the pit marker this long.
  static constexpr int64_t kPitWindow = 30000000;
  // A lap-line passing this soon after the last counted lap is that lap's second transponder.
  static constexpr int64_t kSecondTransponderWindow = 3000000;
  static constexpr int kOrders = 4;

  CResultRow(CBaseRun* pRun, CBaseCompetitor* pCompetitor, CTheMatrix* pMatrix, CClientList* pClients);
  virtual ~CResultRow();
  CResultRow(const CResultRow&) = delete;
  CResultRow& operator=(const CResultRow&) = delete;

  // Throws every result away and starts again from the competitor and the run's track.
  void Recompute();
  // Appends the next lap to the laps, makes a new next lap and returns the appended one.
  CLapRow* NextOpenLap();
  // One passing at a timeline of the track, with the flags in force (bits 16-23 of the
  // category's flag lap). Returns the lap the passing completed, or the lap it was merged into
  // as a second transponder (bMerged set), or null; completed sections that became the row's
  // best are appended to newBests.
  CLapRow* AddPassing(CBasePassing* pPassing, CBaseTimeline* pTimeline, uint32_t nFlagsInForce, bool& bMerged,
                      CObjectVector<CSectionResult>& newBests);
  void UpdateTotals(CLapRow* pLap);
  // Order 0 result, 1 best lap, 2 result in category, 3 best lap in category.
  void SetPosition(int nOrder, uint16_t nPosition, bool bAfterLap, bool bDisplaced);
  // A timed flag lap with an elapsed time, of the row's category or of all (-1), becomes the
  // reference from which the row's elapsed times count.
  void SetStartLap(CLapRow* pFlagLap);
  // The driver's result, made when missing.
  CDriverResult* GetDriverResult(uint8_t nDriver, bool bCountFirstLap);
  // Every fifth tick; true when the state code was cleared.
  bool TickState();
  void ClearTransientState();
  // Every fifth tick; true when the row changed.
  bool CheckPitWindowAndStops(int64_t nNow);
  void TrackTimelines(const CBasePassing& passing, const CBaseTimeline& timeline);

  // Readers.
  bool HasFinalState(bool bFinishedToo) const;
  bool IsOverdue(int64_t nNow) const;
  bool IsOverdue() const;
  bool IsStateSix() const { return m_nStateCode == kStateFinished; }
  int64_t GetAverageLapTime() const;
  uint8_t GetLastLapMarker() const;
  int64_t GetTimeBehind() const;
  CSectionResult* GetCurrentSectionAt(int nIndex) const;
  CSectionResult* GetBestSectionAt(int nIndex) const;
  CSectionResult* GetOpenSectionAt(int nIndex) const;
  CLapRow* FindLapByNumber(uint16_t nLeaderLap);
  CLapRow* FindLapByTimelineTime(int64_t nTime, int nTimelineIndex);
  CLapRow* FindCountedLap(uint16_t nLapNumber);
  // Never null: without laps, a placeholder lap kept by the row.
  CLapRow* GetAtLeadLap(uint16_t nLeaderLap);
  int64_t GetStintTime(int64_t nNow) const;
  int64_t GetTotalStintTime(int64_t nNow) const;
  int64_t GetBunchTotal() const;

  void SendPassingResult(const CBasePassing& passing, uint32_t nFlagsInForce);
  void SendSectionResult(const CSectionResult& result);

  CBaseRun* GetRun() const { return m_pRun; }
  CBaseCompetitor* GetCompetitor() const { return m_pCompetitor; }
  int32_t GetCompetitorId() const { return m_nCompetitorId; }
  // Where the row reports what it cannot do; may stay null.
  void SetLog(CZBLogWriter* pLog) { m_pLog = pLog; }
  void SetMessagesSuppressed(bool b) { m_bMessagesSuppressed = b; }
  bool AreMessagesSuppressed() const { return m_bMessagesSuppressed; }
  const CObjectVector<CLapRow>& GetLaps() const { return m_laps; }
  CObjectVector<CLapRow>& GetLaps() { return m_laps; }
  CLapRow* GetOpenLap() const { return m_pOpenLap; }
  CLapRow* GetLastCountedLap() const { return m_pLastCountedLap; }
  CLapRow* GetReferenceLap() const { return m_pReferenceLap; }
  const CObjectMap<uint8_t, CDriverResult>& GetDriverResults() const { return m_driverResults; }
  const CObjectVector<CTrackResult>& GetStints() const { return m_stints; }
  const CObjectVector<CSectionResult>& GetSectionResults() const { return m_sectionResults; }
  const std::vector<uint8_t>& GetTrackMarks() const { return m_trackMarks; }
  const std::vector<uint8_t>& GetPitMarks() const { return m_pitMarks; }
  uint8_t GetStateCode() const { return m_nStateCode; }
  void SetStateCode(uint8_t n) { m_nStateCode = n; }
  uint8_t GetStateCountdown() const { return m_nStateCountdown; }
  uint8_t GetLapMarker() const { return m_nLapMarker; }
  uint8_t GetPitMarker() const { return m_nPitMarker; }
  uint8_t GetBunchMarker() const { return m_nBunchMarker; }
  void SetBunchMarker(uint8_t n) { m_nBunchMarker = n; }
  int64_t GetPitWindowEnd() const { return m_nPitWindowEnd; }
  int64_t GetTotalTime() const { return m_nTotalTime; }
  int64_t GetBunchTime() const { return m_nBunchTime; }
  void SetBunchTime(int64_t n) { m_nBunchTime = n; }
  int64_t GetGapAheadOverall() const { return m_nGapAheadOverall; }
  void SetGapAheadOverall(int64_t n) { m_nGapAheadOverall = n; }
  int64_t GetLastTimedPassingTime() const { return m_nLastTimedPassingTime; }
  uint32_t GetLastTimedFlags() const { return m_nLastTimedFlags; }
  uint32_t GetLapCount() const { return m_nLapCount; }
  uint32_t GetLeaderLap() const { return m_nLeaderLap; }
  void SetLeaderLap(uint32_t n) { m_nLeaderLap = n; }
  uint32_t GetLapsLed() const { return m_nLapsLed; }
  void AddLapLed() { ++m_nLapsLed; }
  int64_t GetBestLapTime() const { return m_nBestLapTime; }
  int64_t GetAdjustedBestLapTime() const { return m_nAdjustedBestLapTime; }
  double GetBestLapSpeed() const { return m_dBestLapSpeed; }
  double GetBestLapOwnSpeed() const { return m_dBestLapOwnSpeed; }
  uint32_t GetBestLapNumber() const { return m_nBestLapNumber; }
  int64_t GetBestLapPassingTime() const { return m_nBestLapPassingTime; }
  int64_t GetSecondBestLapTime() const { return m_nSecondBestLapTime; }
  uint32_t GetSecondBestLapNumber() const { return m_nSecondBestLapNumber; }
  double GetSecondBestLapSpeed() const { return m_dSecondBestLapSpeed; }
  bool IsNewBestLap() const { return m_bNewBestLap; }
  int64_t GetLastLapTime(int n = 0) const { return n >= 0 && n < 3 ? m_nLastLapTimes[n] : kNoTime; }
  double GetLastLapSpeed() const { return m_dLastLapSpeed; }
  uint32_t GetLastTransponder() const { return m_nLastTransponder; }
  uint8_t GetLastDriver() const { return m_nLastDriver; }
  double GetDistance() const { return m_dDistance; }
  int64_t GetPace() const { return m_nPace; }
  uint16_t GetManualPassings() const { return m_nManualPassings; }
  uint16_t GetPhotocellPassings() const { return m_nPhotocellPassings; }
  uint16_t GetPosition(int nOrder) const { return ValidOrder(nOrder) ? m_nPositions[nOrder] : 0xFFFF; }
  uint16_t GetLastLapPosition(int nOrder) const { return ValidOrder(nOrder) ? m_nLastLapPositions[nOrder] : 0xFFFF; }
  int64_t GetGapToFirst(int nOrder) const { return ValidOrder(nOrder) ? m_nGapToFirst[nOrder] : kNoTime; }
  void SetGapToFirst(int nOrder, int64_t n) { if (ValidOrder(nOrder)) m_nGapToFirst[nOrder] = n; }
  int64_t GetGapToPrevious(int nOrder) const { return ValidOrder(nOrder) ? m_nGapToPrevious[nOrder] : kNoTime; }
  void SetGapToPrevious(int nOrder, int64_t n) { if (ValidOrder(nOrder)) m_nGapToPrevious[nOrder] = n; }
  int64_t GetGapToNext(int nOrder) const { return ValidOrder(nOrder) ? m_nGapToNext[nOrder] : kNoTime; }
  void SetGapToNext(int nOrder, int64_t n) { if (ValidOrder(nOrder)) m_nGapToNext[nOrder] = n; }
  uint32_t IsClassified() const { return m_nClassified; }
  void SetClassified(uint32_t n) { m_nClassified = n; }
  bool HasFinishOffset() const { return m_bFinishOffsetSet; }
  int64_t GetFinishOffset() const { return m_nFinishOffset; }
  CBasePassing* GetLastPassing() const { return m_pLastPassing; }
  CBasePassing* GetLastPassingBeforeFinish() const { return m_pLastPassingBeforeFinish; }
  CBaseTimeline* GetLastTimeline() const { return m_pLastTimeline; }
  CSectionResult* GetLastWatchedEntry() const { return m_pLastWatchedEntry; }
  CSectionResult* GetLastWatchedExit() const { return m_pLastWatchedExit; }
  bool IsTimeTrialStartAdded() const { return m_bTimeTrialStartAdded; }
  void SetTimeTrialStartAdded(bool b) { m_bTimeTrialStartAdded = b; }
  void SetCategoryVectors(CObjectVector<CResultRow>* pResult, CObjectVector<CResultRow>* pBestLap) {
    m_pCategoryResultRows = pResult;
    m_pCategoryBestLapRows = pBestLap;
  }
  CObjectVector<CResultRow>* GetCategoryResultRows() const { return m_pCategoryResultRows; }
  CObjectVector<CResultRow>* GetCategoryBestLapRows() const { return m_pCategoryBestLapRows; }

 private:
  static bool ValidOrder(int n) { return n >= 0 && n < kOrders; }
  CBaseTrack* GetTrack() const;
  uint32_t GetRunId() const;
  uint16_t GetRunFlags() const;
  // The slot of a section's order index; null when it lies beyond the vector.
  static CSectionResult** Slot(std::vector<CSectionResult*>& slots, const CBaseSection& section);
  void ClearWatchedSlots(bool bOpenToo);
  void DeleteResults();
  void CompleteSections(CBasePassing* pPassing, CBaseTimeline* pTimeline, CObjectVector<CSectionResult>& newBests);
  void EnterSections(CBasePassing* pPassing, CBaseTimeline* pTimeline);
  CBaseSection* GetFirstWatchedSection() const;

  CBaseRun* m_pRun;
  CBaseCompetitor* m_pCompetitor;
  CTheMatrix* m_pMatrix;
  int32_t m_nCompetitorId;
  uint8_t m_nStateCountdown = 0;
  bool m_bMessagesSuppressed = false;
  bool m_bFirstLapPending = true;
  bool m_bHadLaps = false;
  bool m_bTimeTrialStartAdded = false;
  CClientList* m_pClients;
  CObjectVector<CResultRow>* m_pCategoryResultRows = nullptr;
  CObjectVector<CResultRow>* m_pCategoryBestLapRows = nullptr;
  bool m_bHasCorrections = false;
  bool m_bFinishOffsetSet = false;
  int64_t m_nFinishOffset = 0;
  bool m_bNewBestLap = false;
  int64_t m_nCorrectionTotalTime = 0;
  int64_t m_nCorrectionBonusPenalty = 0;
  int16_t m_nCorrectionLaps = 0;
  int64_t m_nCorrectionBestLapTime = 0;
  double m_dTrackLength = 0.0;
  uint32_t m_nLastTimedFlags = 0xFFFFFFFF;
  uint32_t m_nLastLapState = 0xFFFFFFFF;
  int64_t m_nTotalTime = kNoTime;
  int64_t m_nBunchTime = kNoTime;
  int64_t m_nGapAheadOverall = kNoTime;
  int64_t m_nLastTimedPassingTime = kNoTime;
  int64_t m_nPitWindowEnd = kNoTime;
  uint32_t m_nLapCount = 0;
  uint32_t m_nLeaderLap = 0;
  uint32_t m_nLapsLed = 0;
  int64_t m_nAdjustedBestLapTime = kNoTime;
  int64_t m_nBestLapTime = kNoTime;
  double m_dBestLapSpeed = 0.0;
  double m_dBestLapOwnSpeed = 0.0;
  uint32_t m_nBestLapNumber = 0;
  int64_t m_nBestLapPassingTime = kNoTime;
  int64_t m_nSecondBestLapTime = kNoTime;
  double m_dSecondBestLapSpeed = 0.0;
  uint32_t m_nSecondBestLapNumber = 0;
  int64_t m_nLastLapTimes[3] = {kNoTime, kNoTime, kNoTime};
  double m_dLastLapSpeed = 0.0;
  uint32_t m_nLastTransponder = 0xFFFFFFFF;
  uint8_t m_nLastDriver = 255;
  uint8_t m_nLapMarker = kMarkerNormal;
  uint8_t m_nBunchMarker = kMarkerNormal;
  uint8_t m_nPitMarker = kMarkerNormal;
  double m_dDistance = 0.0;
  int64_t m_nPace = kNoTime;
  CLapRow* m_pReferenceLap = nullptr;
  CLapRow* m_pLastCountedLap = nullptr;
  CLapRow* m_pOpenLap = nullptr;
  std::unique_ptr<CLapRow> m_pNextLap;
  CBaseTimeline* m_pLastTimeline = nullptr;
  CBasePassing* m_pLastPassing = nullptr;
  CBasePassing* m_pLastPassingBeforeFinish = nullptr;
  CBasePassing* m_pWatchedEntryPassing = nullptr;
  CBasePassing* m_pPitOutPassing = nullptr;
  CSectionResult* m_pLastWatchedExit = nullptr;
  CSectionResult* m_pLastWatchedEntry = nullptr;
  uint16_t m_nManualPassings = 0;
  uint16_t m_nPhotocellPassings = 0;
  int64_t m_nLapTimeSum = 0;
  uint32_t m_nLapTimeCount = 0;
  uint16_t m_nPositions[kOrders];
  uint16_t m_nLastLapPositions[kOrders];
  int64_t m_nGapToFirst[kOrders];
  int64_t m_nGapToPrevious[kOrders];
  int64_t m_nGapToNext[kOrders];
  uint8_t m_nStateCode = kStateNone;
  uint32_t m_nClassified = 1;
  CObjectVector<CLapRow> m_laps;
  CObjectMap<uint8_t, CDriverResult> m_driverResults;
  CObjectVector<CTrackResult> m_stints;
  CObjectVector<CSectionResult> m_sectionResults;
  std::vector<CSectionResult*> m_openSections;
  std::vector<CSectionResult*> m_bestSections;
  std::vector<CSectionResult*> m_currentSections;
  std::vector<uint8_t> m_trackMarks;
  std::vector<uint8_t> m_pitMarks;
  uint8_t m_nFirstPitTimelineIndex = 255;
  uint8_t m_nFirstMarkedTimelineIndex = 255;
  int32_t m_nLastTrackTimelineIndex = -1;
  int32_t m_nLastPitTimelineIndex = -1;
  int64_t m_nLastMarkPassingTime = 0;
  // What GetAtLeadLap gives for a row without laps; views ask at every refresh.
  std::unique_ptr<CLapRow> m_pPlaceholderLap;
  CZBLogWriter* m_pLog = nullptr;
};
