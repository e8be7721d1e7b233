#include "results/LapRow.h"

#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "model/BinaryFields.h"
#include "results/ResultTime.h"
#include "results/TheMatrix.h"

namespace {

constexpr uint32_t kFlagStateMask = 0x70000;
constexpr uint32_t kSpecialMask = 0x380000;
constexpr double kMicrosecondsPerHour = 3600000000.0;

bool IsFinishOrStop(uint8_t nSpecial) { return nSpecial == CLapRow::kSpecialFinish || nSpecial == CLapRow::kSpecialStop; }

}  // namespace

int GetTrackTimelineSlotCount(CBaseTrack* pTrack) { return pTrack ? pTrack->GetTimelines().GetCount() : 0; }

int GetTrackSectionSlotCount(CBaseTrack* pTrack) {
  if (!pTrack) return 0;
  int nCount = 0;
  for (const auto& entry : pTrack->GetSections())
    if (entry.second->GetOrdinaryIndex() != 255) ++nCount;
  return nCount;
}

CLapRow::CLapRow() = default;

CLapRow::CLapRow(CResultRow* pRow, CBaseRun* pRun, CTheMatrix* pMatrix, const CBaseCompetitor* pCompetitor)
    : m_pRun(pRun), m_pRow(pRow), m_pMatrix(pMatrix) {
  Reset();
  if (pCompetitor) {
    m_nCompetitorId = pCompetitor->GetId();
    m_nCategoryId = pCompetitor->GetCategory();
  }
  if (pRun && pRun->GetTrack()) m_dTrackLength = pRun->GetTrack()->GetLength();
}

CLapRow::~CLapRow() = default;

void CLapRow::Reset() {
  m_nPassingId = -1;
  m_nTransponder = 0;
  m_nSecondTransponder = 0;
  m_nDriver = 255;
  m_nTimelineId = 255;
  m_nHits = 0xFFFF;
  m_nStrength = 0xFFFF;
  m_nNoise = 255;
  m_nPrimeId = 255;
  m_nLapNumber = 0;
  m_nLeaderLap = 0;
  m_nPassingTime = kNoTime;
  m_nSecondPassingTime = kNoTime;
  m_nRtcTime = kNoTime;
  m_nUtcTime = kNoTime;
  m_nTimeOffset = 0;
  m_nElapsedTime = kNoTime;
  m_nLapTime = kNoTime;
  m_dSpeed = 0.0;
  m_nPhotocellTime = kNoTime;
  m_nFlags = 0;
  m_nLapState = 0;
  m_nPhotocellState = kPhotocellWaiting;
  CBaseTrack* pTrack = m_pRun ? m_pRun->GetTrack() : nullptr;
  m_timelinePassings.assign(static_cast<size_t>(GetTrackTimelineSlotCount(pTrack)), nullptr);
  m_sectionResults.assign(static_cast<size_t>(GetTrackSectionSlotCount(pTrack)), nullptr);
}

uint16_t CLapRow::GetRunFlags() const { return m_pRun ? m_pRun->GetFlags() : 0; }

const CBaseCategory* CLapRow::FindCategory() const { return m_pRun ? m_pRun->FindCategory(m_nCategoryId) : nullptr; }

void CLapRow::SetSpecialFlag(uint8_t nSpecial) {
  m_nFlags = (m_nFlags & ~kSpecialMask) | (static_cast<uint32_t>(nSpecial & 7) << 19);
}

void CLapRow::BuildFromPassing(const CBasePassing& passing, const CLapRow* pPrev, uint32_t nFlagsInForce,
                               const CLapRow* pRef) {
  m_nPassingId = passing.GetId();
  m_nPassingTime = passing.GetTimeOfDay();
  // The correction is a signed number of microseconds in an unsigned field.
  m_nTimeOffset = static_cast<int32_t>(passing.GetTimeCorrection());
  m_nRtcTime = passing.GetRtcTime();
  m_nUtcTime = passing.GetUtcTime();
  m_nTransponder = passing.GetTransponderNumber();
  m_nDriver = passing.GetDriver();
  m_nTimelineId = static_cast<uint32_t>(passing.GetTimelineId());
  m_nHits = passing.GetHits();
  m_nStrength = passing.GetStrength();
  m_nNoise = passing.GetNoise();
  const CBaseCategory* pCategory = FindCategory();
  const uint8_t nFinishMethod = pCategory ? pCategory->GetFinishMethod() : 0;
  const uint16_t nRunFlags = GetRunFlags();

  m_nFlags = nFlagsInForce | static_cast<uint32_t>(passing.GetCalculatedBits()) << 8 | passing.GetBits();

  if (pPrev) {
    if (m_nDriver != pPrev->m_nDriver) m_nFlags |= kFlagDriverChanged;
    const bool bPrevFinished = IsFinishOrStop(pPrev->GetSpecialFlag());
    if (GetSpecialFlag() == kSpecialFinish && bPrevFinished) SetSpecialFlag(kSpecialStop);
    if ((nFinishMethod == CBaseCategory::kFinishIndividualOnLaps ||
         nFinishMethod == CBaseCategory::kFinishIndividualOnTime) &&
        bPrevFinished)
      SetSpecialFlag(kSpecialStop);
    const int64_t nMinimum = m_pRun ? m_pRun->GetMinimumLapTime() : kNoTime;
    const int64_t nSincePrev = TimeDiff(m_nPassingTime, pPrev->m_nPassingTime);
    if (HasTime(nMinimum) && HasTime(nSincePrev) && nSincePrev < nMinimum) m_nFlags |= kFlagTooShort;
    if (GetFlagState() == kFlagStateRed && (nRunFlags & CBaseRun::kFlagCountTimeRed)) m_nFlags |= kFlagIgnored;
  }

  if (m_nCompetitorId != -1 && m_pMatrix) m_nLapState = m_pMatrix->GetLapState(m_nFlags, pPrev ? pPrev->m_nFlags : 0xFFFFFFFFu);
  if (GetFlagState() == kFlagStateRed && !(passing.GetBits() & kFlagIgnored) && (nRunFlags & CBaseRun::kFlagCountLapsRed))
    m_nLapState = kStateCounts | kStateTimed;

  if (pRef) {
    if (m_nLapState & kStateTimed) {
      // The reference's own correction is taken out and this lap's put in.
      m_nElapsedTime = TimeSum(TimeSum(TimeDiff(pRef->m_nElapsedTime, pRef->m_nTimeOffset), m_nTimeOffset),
                               TimeDiff(m_nPassingTime, pRef->m_nPassingTime));
    } else if (pPrev) {
      m_nElapsedTime = pPrev->m_nElapsedTime;
    }
  }

  if (nFinishMethod == CBaseCategory::kFinishIndividualOnTime && HasTime(m_nElapsedTime) && pCategory &&
      m_nElapsedTime > pCategory->GetRaceTime() && GetSpecialFlag() != kSpecialStop)
    SetSpecialFlag(kSpecialFinish);

  ComputeLapNumberAndTime(pPrev);

  if (nFinishMethod == CBaseCategory::kFinishIndividualOnLaps && pCategory &&
      m_nLapNumber >= pCategory->GetRaceDistance() && GetSpecialFlag() != kSpecialStop)
    SetSpecialFlag(kSpecialFinish);
}

void CLapRow::ComputeLapNumberAndTime(const CLapRow* pPrev) {
  const uint16_t nRunFlags = GetRunFlags();
  // "countfirst" 2 counts the first passing; 3 (from green) wins over it.
  const bool bCountFirst =
      (nRunFlags & CBaseRun::kFlagCountFirstLap) && !(nRunFlags & CBaseRun::kFlagCountFromGreen);
  if (!pPrev) {
    m_nLapNumber = (bCountFirst && GetFlagState() != kFlagStateNotStarted) ? 1 : 0;
    return;
  }
  m_nLapNumber = pPrev->m_nLapNumber;
  if (m_nLapState & kStateCounts) {
    if (pPrev->GetFlagState() != kFlagStateNotStarted || bCountFirst) ++m_nLapNumber;
    if ((nRunFlags & CBaseRun::kFlagStartStaggered) && !(nRunFlags & kRunFlagNoAutoFinish) && m_pRun &&
        m_nLapNumber == m_pRun->GetRaceDistance(m_nCategoryId))
      SetSpecialFlag(kSpecialFinish);
  }
  if (HasTime(pPrev->m_nPassingTime)) m_nLapTime = TimeDiff(m_nPassingTime, pPrev->m_nPassingTime);
  if (HasTime(m_nLapTime) && m_nLapTime != 0)
    m_dSpeed = m_dTrackLength / (static_cast<double>(m_nLapTime) / kMicrosecondsPerHour);
}

void CLapRow::BuildFlagLap(const CBasePassing& passing, const CLapRow* pPrevFlag, const CLapRow* pCategoryStart) {
  m_nPassingId = passing.GetId();
  m_nPassingTime = passing.GetTimeOfDay();
  m_nRtcTime = passing.GetRtcTime();
  m_nUtcTime = passing.GetUtcTime();
  m_nCategoryId = passing.GetPrimeCategoryId();
  m_nPrimeId = passing.GetPrimeId();

  const uint8_t nCalculated = passing.GetCalculatedBits();
  m_nFlags = static_cast<uint32_t>(nCalculated) << 16 | passing.GetBits();
  uint8_t nState = nCalculated & 7;
  const uint8_t nSpecial = nCalculated >> 3 & 7;
  if (nSpecial != kSpecialNormal && nSpecial != kSpecialStop) {
    // A prime or a finish leaves the flag state as it was.
    nState = pPrevFlag ? pPrevFlag->GetFlagState() : uint8_t{kFlagStateNotStarted};
    m_nFlags = (m_nFlags & ~kFlagStateMask) | static_cast<uint32_t>(nState) << 16;
  }

  if (!(passing.GetBits() & kFlagIgnored) && nState != kFlagStateNotStarted) {
    if (nState >= kFlagStateStarted && nState <= kFlagStateYellowNC) {
      m_nLapState = kStateTimed;
    } else if (nState == kFlagStateRed) {
      const uint16_t nRunFlags = GetRunFlags();
      m_nLapState = (nRunFlags & (CBaseRun::kFlagCountLapsRed | CBaseRun::kFlagCountTimeRed)) ? kStateTimed : 0u;
    }
  }

  if (pCategoryStart) {
    m_nElapsedTime = TimeDiff(pCategoryStart->m_nElapsedTime, pCategoryStart->m_nTimeOffset);
    if (pCategoryStart->m_nLapState & kStateTimed)
      m_nElapsedTime = TimeSum(TimeSum(m_nElapsedTime, m_nTimeOffset), TimeDiff(m_nPassingTime, pCategoryStart->m_nPassingTime));
  }
}

void CLapRow::BuildPhotocellLap(const CBasePassing& passing, uint32_t nFlagsInForce) {
  m_nPassingId = passing.GetId();
  m_nPhotocellTime = passing.GetTimeOfDay();
  m_nTimelineId = static_cast<uint32_t>(passing.GetTimelineId());
  m_nNoise = passing.GetNoise();
  m_nRtcTime = passing.GetRtcTime();
  m_nUtcTime = passing.GetUtcTime();
  m_nFlags = nFlagsInForce | passing.GetBits();
}

void CLapRow::SetTimelinePassing(const CBaseTimeline& timeline, CBasePassing* pPassing) {
  const size_t nIndex = timeline.GetOrder();
  if (nIndex < m_timelinePassings.size()) m_timelinePassings[nIndex] = pPassing;
}

void CLapRow::SetSectionResult(int nIndex, CSectionResult* pResult) {
  if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_sectionResults.size())
    m_sectionResults[static_cast<size_t>(nIndex)] = pResult;
}

void CLapRow::SetSecondTransponder(const CBasePassing& passing) {
  m_nSecondPassingTime = passing.GetTimeOfDay();
  m_nSecondTransponder = passing.GetTransponderNumber();
}

void CLapRow::SetIgnored(bool bIgnored) {
  if (bIgnored)
    m_nFlags |= kFlagIgnored;
  else
    m_nFlags &= ~static_cast<uint32_t>(kFlagIgnored);
}

CBasePassing* CLapRow::GetTimelinePassing(int nIndex) const {
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_timelinePassings.size()) return nullptr;
  return m_timelinePassings[static_cast<size_t>(nIndex)];
}

int64_t CLapRow::GetTimelinePassingTime(int nIndex) const {
  const CBasePassing* p = GetTimelinePassing(nIndex);
  return p ? p->GetTimeOfDay() : kNoTime;
}

CSectionResult* CLapRow::GetSectionResultAt(int nIndex) const {
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_sectionResults.size()) return nullptr;
  return m_sectionResults[static_cast<size_t>(nIndex)];
}

void CLapRow::WriteRecord(CZBBuffer& buffer) {
  buffer.WriteInt(m_nPassingId);
  buffer.WriteInt(m_nCompetitorId);
  CBinaryWriter writer(buffer);
  TransferRecordTail(writer);
}

void CLapRow::WriteClientRecord(CZBBuffer& buffer) {
  buffer.WriteInt(m_nPassingId);
  CBinaryWriter writer(buffer);
  TransferRecordTail(writer);
}

bool CLapRow::ReadRecord(CZBBuffer& buffer) {
  if (buffer.GetRemaining() < kRecordTailSize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  CBinaryReader reader(buffer, true);
  TransferRecordTail(reader);
  return !buffer.IsFailed();
}
