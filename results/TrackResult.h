#pragma once
#include <cstdint>

#include "foundation/TimeText.h"

class CBasePassing;
class CLapRow;
class CResultRow;

// A stint: one spell of a competitor on the track, from the passing that opened it (leaving
// the pit, or the first counted lap) to the one that closed it (the finish, entering the pit
// lane). Laps and passings belong to the row and its run.
class CTrackResult {
 public:
  explicit CTrackResult(CResultRow* pRow);
  virtual ~CTrackResult();
  CTrackResult(const CTrackResult&) = delete;
  CTrackResult& operator=(const CTrackResult&) = delete;

  // Opens (or moves the start of) the stint.
  void Update(CLapRow* pFirstLap, CBasePassing* pStart);
  // Closes it.
  void End(CLapRow* pLastLap, CBasePassing* pEnd);
  // End time minus start time, stored; no time while either is missing.
  int64_t ComputeDuration();

  // The start passing's time; for a stint that starts with the race (its first lap is lap 0,
  // or lap 1 where the run counts the first passing) the start of the race before it, that is
  // less the first lap's elapsed time. No time without start passing.
  int64_t GetStartTime() const;
  int64_t GetEndTime() const;
  // 0xFFFF without lap.
  uint16_t GetFirstLapNumber() const;
  uint16_t GetLastLapNumber() const;
  // The first lap's driver; 255 without lap.
  uint8_t GetDriverIndex() const;

  bool HasEnded() const { return m_pEnd != nullptr; }
  int64_t GetDuration() const { return m_nDuration; }
  CBasePassing* GetStartPassing() const { return m_pStart; }
  CBasePassing* GetEndPassing() const { return m_pEnd; }
  CLapRow* GetFirstLap() const { return m_pFirstLap; }
  CLapRow* GetLastLap() const { return m_pLastLap; }

 private:
  CResultRow* m_pRow;
  CBasePassing* m_pStart = nullptr;
  CBasePassing* m_pEnd = nullptr;
  CLapRow* m_pFirstLap = nullptr;
  CLapRow* m_pLastLap = nullptr;
  int64_t m_nDuration = kNoTime;
};
