#pragma once
#include <cstdint>

#include "foundation/ObjectVector.h"
#include "foundation/TimeText.h"

class CBaseCompetitor;
class CLapRow;
class CResultRow;

// One driver's part of a competitor's result: the laps the driver drove (not owned; they
// belong to the row), the driver's best and second-best laps, the driving time and the number
// of laps that count for the driver.
class CDriverResult {
 public:
  // bCountFirstLap: the run counts a competitor's first passing as a lap (run flag 0x08).
  CDriverResult(CResultRow* pRow, uint8_t nDriver, bool bCountFirstLap);
  virtual ~CDriverResult();
  CDriverResult(const CDriverResult&) = delete;
  CDriverResult& operator=(const CDriverResult&) = delete;

  // bFirstLapPending: the lap is the row's first counted lap.
  void AddLap(CLapRow* pLap, bool bFirstLapPending);

  const CBaseCompetitor* GetCompetitor() const;
  // Readers of a missing lap give no time, lap number 0 and speed 0.0.
  int64_t GetBestLapTime() const;
  int64_t GetBestLapPassingTime() const;
  uint16_t GetBestLapNumber() const;
  double GetBestLapSpeed() const;
  int64_t GetSecondBestLapTime() const;
  uint16_t GetSecondBestLapNumber() const;
  double GetSecondBestLapSpeed() const;
  uint32_t GetLapCount() const { return m_nLapCount; }
  // No time while nothing was driven.
  int64_t GetDrivingTime() const { return m_nDrivingTime == 0 ? kNoTime : m_nDrivingTime; }
  uint8_t GetDriverIndex() const { return m_nDriver; }
  CLapRow* GetBestLap() const { return m_pBestLap; }
  CLapRow* GetSecondBestLap() const { return m_pSecondBestLap; }
  const CObjectVector<CLapRow>& GetLaps() const { return m_laps; }

 private:
  CResultRow* m_pRow;
  CLapRow* m_pBestLap = nullptr;
  CLapRow* m_pSecondBestLap = nullptr;
  int64_t m_nDrivingTime = 0;
  uint32_t m_nLapCount = 0;
  uint8_t m_nDriver;
  bool m_bCountFirstLap;
  CObjectVector<CLapRow> m_laps;
};
