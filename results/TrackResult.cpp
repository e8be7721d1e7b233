/*
 * Keeps a stint's two ends as borrowed pointers and works out times from them on demand; only the
 * duration is stored, so a later change to a passing, lap or run flag reaches it at the next
 * Update, End or ComputeDuration.
 */
#include "results/TrackResult.h"

#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTime.h"

CTrackResult::CTrackResult(CResultRow* pRow) : m_pRow(pRow) {}

CTrackResult::~CTrackResult() = default;

void CTrackResult::Update(CLapRow* pFirstLap, CBasePassing* pStart) {
  m_pFirstLap = pFirstLap;
  m_pStart = pStart;
  ComputeDuration();
}

void CTrackResult::End(CLapRow* pLastLap, CBasePassing* pEnd) {
  m_pLastLap = pLastLap;
  m_pEnd = pEnd;
  ComputeDuration();
}

int64_t CTrackResult::ComputeDuration() {
  m_nDuration = TimeDiff(GetEndTime(), GetStartTime());
  return m_nDuration;
}

int64_t CTrackResult::GetStartTime() const {
  if (!m_pStart) return kNoTime;
  const int64_t nStart = m_pStart->GetTimeOfDay();
  if (!m_pFirstLap) return nStart;
  // Without a row or run the flags count as 0, so only lap 0 is moved back.
  const uint16_t nRunFlags = m_pRow && m_pRow->GetRun() ? m_pRow->GetRun()->GetFlags() : 0;
  const uint16_t nLap = m_pFirstLap->GetLapNumber();
  // A passing at 10:00:45 closing lap 0 with 45 seconds elapsed gives 10:00:00.
  if (nLap == 0 || (nLap == 1 && (nRunFlags & CBaseRun::kFlagCountFirstLap)))
    return TimeDiff(nStart, m_pFirstLap->GetElapsedTime());
  return nStart;
}

int64_t CTrackResult::GetEndTime() const { return m_pEnd ? m_pEnd->GetTimeOfDay() : kNoTime; }

// 0 can't mean "no lap", since lap 0 is a real number.
uint16_t CTrackResult::GetFirstLapNumber() const { return m_pFirstLap ? m_pFirstLap->GetLapNumber() : 0xFFFF; }

uint16_t CTrackResult::GetLastLapNumber() const { return m_pLastLap ? m_pLastLap->GetLapNumber() : 0xFFFF; }

uint8_t CTrackResult::GetDriverIndex() const { return m_pFirstLap ? m_pFirstLap->GetDriver() : 255; }
