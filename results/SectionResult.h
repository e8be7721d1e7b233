#pragma once
#include <cstdint>

#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"

class CBasePassing;
class CBaseSection;
class CLapRow;

// One traversal of one track section by one competitor: entry and exit passings, duration,
// speed, the race time at the exit and the mark that tells whether it is a personal or an
// overall best. The section and the passings are not owned and must outlive the result.
class CSectionResult {
 public:
  // Marks.
  static constexpr uint8_t kMarkNone = 0;
  static constexpr uint8_t kMarkPersonalBest = 3;
  static constexpr uint8_t kMarkRunBest = 4;
  static constexpr uint8_t kMarkSuperseded = 15;
  static constexpr uint8_t kMarkCompleted = 16;
  // Section flag bits.
  static constexpr uint8_t kSectionSpeed = 0x02;
  static constexpr uint8_t kSectionWatched = 0x04;
  static constexpr uint8_t kSectionSpeedAndTime = 0x10;

  CSectionResult(CBaseSection* pSection, int32_t nCompetitorId);
  virtual ~CSectionResult();
  CSectionResult(const CSectionResult&) = delete;
  CSectionResult& operator=(const CSectionResult&) = delete;

  void SetEntry(CBasePassing* pPassing) { m_pEntry = pPassing; }
  // Completes the traversal; with the row's last counted lap also the race time at the exit
  // (that lap's elapsed time, plus the time since it when the lap is timed).
  void SetExit(CBasePassing* pPassing, const CLapRow* pLastCountedLap);
  // Whether a traversal entered but not left has been under way longer than the section's
  // "stoptimeout" (unset or 0: never).
  bool IsStopped(int64_t nNow) const;
  bool IsWatched() const;
  // The section's order index.
  uint8_t GetSectionIndex() const;

  // MSG_RESULT_SECTION after the run id, with the row's lap count and leader lap.
  void WriteRecord(CZBBuffer& buffer, uint16_t nLapCount, uint16_t nLeaderLap) const;

  CBaseSection* GetSection() const { return m_pSection; }
  CBasePassing* GetEntry() const { return m_pEntry; }
  CBasePassing* GetExit() const { return m_pExit; }
  CLapRow* GetLap() const { return m_pLap; }
  void SetLap(CLapRow* pLap) { m_pLap = pLap; }
  int64_t GetDuration() const { return m_nDuration; }
  int64_t GetRaceTimeAtExit() const { return m_nRaceTimeAtExit; }
  double GetSpeed() const { return m_dSpeed; }
  uint8_t GetMark() const { return m_nMark; }
  void SetMark(uint8_t n) { m_nMark = n; }
  bool IsStoppedMarked() const { return m_nStopped != 0; }
  void SetStopped(bool b) { m_nStopped = b ? 1 : 0; }
  int32_t GetCompetitorId() const { return m_nCompetitorId; }

 private:
  CBaseSection* m_pSection;
  CBasePassing* m_pEntry = nullptr;
  CBasePassing* m_pExit = nullptr;
  CLapRow* m_pLap = nullptr;
  int64_t m_nDuration = kNoTime;
  int64_t m_nRaceTimeAtExit = kNoTime;
  double m_dSpeed = 0.0;
  uint8_t m_nMark = kMarkNone;
  uint8_t m_nStopped = 0;
  int32_t m_nCompetitorId;
};
