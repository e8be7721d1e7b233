#pragma once
#include <cstdint>
#include <string>

#include "foundation/TimeText.h"

class CBasePassing;
class CPracticeTransponderInfo;

// One transponder's laps at practice: the last three laps, the best two, the number and sum
// of the accepted laps, and its last passing. A passing closer than the minimum lap time to
// the previous one (or before it) is not a lap: the next lap is measured from it.
//
// The row keeps the minimum lap time and the timeout the table had when it was made. The
// information record belongs to the table and outlives the row.
class CPracticeRow {
 public:
  CPracticeRow(uint32_t nTransponder, CPracticeTransponderInfo* pInfo, int64_t nMinimumLapTime, int64_t nTimeout);
  virtual ~CPracticeRow();

  // Takes the time of the passing (which must have one).
  void AddPassing(const CBasePassing& passing);
  void AddPassingTime(int64_t nTime);
  // Longer than the timeout since the last passing; a row that never passed never expires.
  bool IsExpired(int64_t nNow) const;
  // The nickname when there is one, else the transponder number's text.
  std::string GetDisplayName() const;

  uint32_t m_nTransponder;
  CPracticeTransponderInfo* m_pInfo;
  int64_t m_nTimeout;
  int64_t m_nBestLap = kNoTime;
  int64_t m_nSecondBestLap = kNoTime;
  int64_t m_nLastLap = kNoTime;
  int64_t m_nPreviousLap = kNoTime;
  int64_t m_nLapBeforePrevious = kNoTime;
  int64_t m_nMinimumLapTime;
  int64_t m_nLastPassing = kNoTime;
  uint32_t m_nLaps = 0;
  int64_t m_nTotal = 0;
};
