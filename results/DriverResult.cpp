/*
 * Builds up one driver's figures as AddLap takes the laps one by one, so the readers answer
 * without going through the laps again. The best and second-best laps are pointers into the row's
 * laps, which must outlive their use here. A lap that changes after it was added is not ranked,
 * summed or counted again.
 */
#include "results/DriverResult.h"

#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTime.h"

CDriverResult::CDriverResult(CResultRow* pRow, uint8_t nDriver, bool bCountFirstLap)
    : m_pRow(pRow), m_nDriver(nDriver), m_bCountFirstLap(bCountFirstLap) {}

CDriverResult::~CDriverResult() = default;

void CDriverResult::AddLap(CLapRow* pLap, bool bFirstLapPending) {
  if (!pLap) return;
  m_laps.Add(pLap);
  const int64_t nLapTime = pLap->GetLapTime();
  if (pLap->MayBeBest()) {
    // A lap that equals the best goes to second place: times of 62, 60 and 60 s make the second
    // lap best and the third second-best.
    if (!m_pBestLap || nLapTime < m_pBestLap->GetLapTime()) {
      m_pSecondBestLap = m_pBestLap;
      m_pBestLap = pLap;
    } else if (!m_pSecondBestLap || nLapTime < m_pSecondBestLap->GetLapTime()) {
      m_pSecondBestLap = pLap;
    }
  }
  if (pLap->IsTimed()) {
    // A timed lap without a lap time brings in its elapsed time instead.
    const int64_t nDriven = HasTime(nLapTime) ? nLapTime : pLap->GetElapsedTime();
    const int64_t nSum = TimeSum(m_nDrivingTime, nDriven);
    // A sum that is no time is dropped and the total stays.
    if (HasTime(nSum)) m_nDrivingTime = nSum;
  }
  // A first passing counts for a driver only where the run counts it for the competitor.
  if (pLap->Counts() && HasTime(nLapTime) && !(pLap->GetFlags() & CLapRow::kFlagPit) &&
      !(bFirstLapPending && !m_bCountFirstLap))
    ++m_nLapCount;
}

const CBaseCompetitor* CDriverResult::GetCompetitor() const { return m_pRow ? m_pRow->GetCompetitor() : nullptr; }

int64_t CDriverResult::GetBestLapTime() const { return m_pBestLap ? m_pBestLap->GetLapTime() : kNoTime; }

int64_t CDriverResult::GetBestLapPassingTime() const { return m_pBestLap ? m_pBestLap->GetPassingTime() : kNoTime; }

uint16_t CDriverResult::GetBestLapNumber() const { return m_pBestLap ? m_pBestLap->GetLapNumber() : 0; }

double CDriverResult::GetBestLapSpeed() const { return m_pBestLap ? m_pBestLap->GetSpeed() : 0.0; }

int64_t CDriverResult::GetSecondBestLapTime() const {
  return m_pSecondBestLap ? m_pSecondBestLap->GetLapTime() : kNoTime;
}

uint16_t CDriverResult::GetSecondBestLapNumber() const { return m_pSecondBestLap ? m_pSecondBestLap->GetLapNumber() : 0; }

double CDriverResult::GetSecondBestLapSpeed() const { return m_pSecondBestLap ? m_pSecondBestLap->GetSpeed() : 0.0; }
