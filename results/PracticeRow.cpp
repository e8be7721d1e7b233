#include "results/PracticeRow.h"

#include "foundation/IdText.h"
#include "model/BasePassing.h"
#include "results/PracticeTransponderInfo.h"

CPracticeRow::CPracticeRow(uint32_t nTransponder, CPracticeTransponderInfo* pInfo, int64_t nMinimumLapTime,
                           int64_t nTimeout)
    : m_nTransponder(nTransponder), m_pInfo(pInfo), m_nTimeout(nTimeout), m_nMinimumLapTime(nMinimumLapTime) {}

CPracticeRow::~CPracticeRow() = default;

void CPracticeRow::AddPassing(const CBasePassing& passing) { AddPassingTime(passing.GetTimeOfDay()); }

void CPracticeRow::AddPassingTime(int64_t nTime) {
  if (m_nLastPassing != kNoTime) {
    int64_t nLap = 0;
    // A lap that does not fit (times from a confused decoder) is no lap, like a negative one.
    const bool bMeasured = !__builtin_sub_overflow(nTime, m_nLastPassing, &nLap) && nLap != kNoTime;
    if (bMeasured && nLap >= m_nMinimumLapTime) {
      m_nLapBeforePrevious = m_nPreviousLap;
      m_nPreviousLap = m_nLastLap;
      m_nLastLap = nLap;
      if (nLap < m_nBestLap) {
        m_nSecondBestLap = m_nBestLap;
        m_nBestLap = nLap;
      }
      // The sum stops just short of "no time" rather than wrap.
      if (__builtin_add_overflow(m_nTotal, nLap, &m_nTotal) || m_nTotal == kNoTime) m_nTotal = kNoTime - 1;
      ++m_nLaps;
    }
  }
  m_nLastPassing = nTime;
}

bool CPracticeRow::IsExpired(int64_t nNow) const {
  if (m_nLastPassing == kNoTime) return false;
  int64_t nSince = 0;
  // Overflow upwards means a last passing far in the past: long expired; downwards, in the
  // far future: not yet.
  if (__builtin_sub_overflow(nNow, m_nLastPassing, &nSince)) return nNow > m_nLastPassing;
  return nSince > m_nTimeout;
}

std::string CPracticeRow::GetDisplayName() const {
  if (m_pInfo && !m_pInfo->m_strNickname.empty()) return m_pInfo->m_strNickname;
  char sz[32];
  return FormatTransponder(sz, sizeof sz, m_nTransponder);
}
