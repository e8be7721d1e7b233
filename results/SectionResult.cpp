/*
 * Works out one section traversal's duration, speed and race time at the exit. SetEntry must come
 * before SetExit, which stores these results; a later change of entry does not update them.
 * IsStopped instead measures a traversal still open against the time it is given.
 */
#include "results/SectionResult.h"

#include "model/BasePassing.h"
#include "model/BaseSection.h"
#include "results/LapRow.h"
#include "results/ResultMessages.h"
#include "results/ResultTime.h"

namespace {

int64_t TimeOf(const CBasePassing* p) { return p ? p->GetTimeOfDay() : kNoTime; }

}  // namespace

CSectionResult::CSectionResult(CBaseSection* pSection, int32_t nCompetitorId)
    : m_pSection(pSection), m_nCompetitorId(nCompetitorId) {}

CSectionResult::~CSectionResult() = default;

void CSectionResult::SetExit(CBasePassing* pPassing, const CLapRow* pLastCountedLap) {
  m_pExit = pPassing;
  m_nDuration = TimeDiff(TimeOf(m_pExit), TimeOf(m_pEntry));
  if (HasTime(m_nDuration)) {
    // Microseconds to hours: 36,000,000 gives 0.01, so a length of 2 gives speed 200. The limit
    // lies just above 1 microsecond; shorter, zero or negative durations leave the speed as it
    // was.
    const double dHours = static_cast<double>(m_nDuration) / 3600000000.0;
    if (dHours > 3e-10 && m_pSection) m_dSpeed = m_pSection->GetLength() / dHours;
  }
  if (pLastCountedLap) {
    m_nRaceTimeAtExit = pLastCountedLap->GetElapsedTime();
    // With 60 s elapsed at the lap's passing and the exit 5 s later, this gives 65 s.
    if (pLastCountedLap->IsTimed())
      m_nRaceTimeAtExit = TimeSum(m_nRaceTimeAtExit, TimeDiff(TimeOf(m_pExit), pLastCountedLap->GetPassingTime()));
  }
}

bool CSectionResult::IsStopped(int64_t nNow) const {
  if (m_pExit || m_nStopped || !m_pSection) return false;
  const int64_t nTimeout = m_pSection->GetStopTimeout();
  if (!HasTime(nTimeout) || nTimeout == 0) return false;
  // Without an entry time there is nothing to time out.
  const int64_t nUnderway = TimeDiff(nNow, TimeOf(m_pEntry));
  return HasTime(nUnderway) && nUnderway > nTimeout;
}

bool CSectionResult::IsWatched() const { return m_pSection && (m_pSection->GetFlags() & kSectionWatched); }

uint8_t CSectionResult::GetSectionIndex() const { return m_pSection ? m_pSection->GetOrder() : 255; }

void CSectionResult::WriteRecord(CZBBuffer& buffer, uint16_t nLapCount, uint16_t nLeaderLap) const {
  CResultSectionMessage record;
  record.FillFrom(*this, nLapCount, nLeaderLap);
  record.WriteAfterRunId(buffer);
}
