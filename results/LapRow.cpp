/*
 * Turns passings into laps: flags, lap state, elapsed time, lap number, lap time and speed are
 * worked out from the passing, the lap before it and the run's settings, then kept in one record
 * that can be written to and read from a buffer. BuildFromPassing makes a competitor's lap in a
 * fixed order, because later steps read what earlier ones set. Flag and photocell passings have
 * builders of their own that fill fewer fields. No builder clears the row first, so a row that is
 * used again needs Reset before it.
 */
#include "results/LapRow.h"

#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/RecordIO.h"
#include "results/ResultTime.h"
#include "results/TheMatrix.h"

namespace {

// In nFlags the flag state takes bits 16 to 18 and the special flag bits 19 to 21.
constexpr uint32_t kFlagStateMask = 0x70000;
constexpr uint32_t kSpecialMask = 0x380000;
constexpr double kMicrosecondsPerHour = 3600000000.0;

bool IsFinishOrStop(uint8_t nSpecial) { return nSpecial == CLapRow::kSpecialFinish || nSpecial == CLapRow::kSpecialStop; }

}  // namespace

int GetTrackTimelineSlotCount(CBaseTrack* pTrack) { return pTrack ? pTrack->GetTimelines().GetCount() : 0; }

int GetTrackSectionSlotCount(CBaseTrack* pTrack) {
  if (!pTrack) return 0;
  int nCount = 0;
  // A section whose ordinary index is 255 gets no slot among a lap's section results.
  for (const auto& entry : pTrack->GetSections())
    if (entry.second->GetOrdinaryIndex() != 255) ++nCount;
  return nCount;
}

CLapRow::CLapRow() = default;

CLapRow::CLapRow(CResultRow* pRow, CBaseRun* pRun, CTheMatrix* pMatrix, const CBaseCompetitor* pCompetitor)
    : m_pRun(pRun), m_pRow(pRow), m_pMatrix(pMatrix) {
  // Reset needs m_pRun to size the slots and carries the ids over, so it runs after the first and
  // before the second are set. The track length is read here and not again by Reset.
  Reset();
  if (pCompetitor) {
    m_record.nCompetitorId = pCompetitor->GetId();
    m_record.nCategoryId = pCompetitor->GetCategory();
  }
  if (pRun && pRun->GetTrack()) m_dTrackLength = pRun->GetTrack()->GetLength();
}

CLapRow::~CLapRow() = default;

void CLapRow::Reset() {
  // The competitor and its category belong to the row, not to the passing.
  const int32_t nCompetitorId = m_record.nCompetitorId;
  const int32_t nCategoryId = m_record.nCategoryId;
  m_record = CLapRecord();
  m_record.nCompetitorId = nCompetitorId;
  m_record.nCategoryId = nCategoryId;
  m_dSpeed = 0.0;
  m_nLapState = 0;
  m_nPhotocellState = kPhotocellWaiting;
  CBaseTrack* pTrack = m_pRun ? m_pRun->GetTrack() : nullptr;
  // The slots are sized from the track as it is now and all emptied; without a track there are
  // none.
  m_timelinePassings.assign(static_cast<size_t>(GetTrackTimelineSlotCount(pTrack)), nullptr);
  m_sectionResults.assign(static_cast<size_t>(GetTrackSectionSlotCount(pTrack)), nullptr);
}

uint16_t CLapRow::GetRunFlags() const { return m_pRun ? m_pRun->GetFlags() : 0; }

const CBaseCategory* CLapRow::FindCategory() const { return m_pRun ? m_pRun->FindCategory(m_record.nCategoryId) : nullptr; }

void CLapRow::SetSpecialFlag(uint8_t nSpecial) {
  // Just the three special bits are replaced: a value of 2 puts in 0x100000 and leaves the flag
  // state and the low bits alone.
  m_record.nFlags = (m_record.nFlags & ~kSpecialMask) | (static_cast<uint32_t>(nSpecial & 7) << 19);
}

// pPrev is the lap before and pRef the lap from which elapsed time is measured; either may be
// null. Without pRef the elapsed time is not touched, and without pPrev the lap gets no lap time
// or speed.
void CLapRow::BuildFromPassing(const CBasePassing& passing, const CLapRow* pPrev, uint32_t nFlagsInForce,
                               const CLapRow* pRef) {
  m_record.nPassingId = passing.GetId();
  m_record.nPassingTime = passing.GetTimeOfDay();
  // The correction is a signed number of microseconds in an unsigned field.
  m_record.nTimeOffset = static_cast<int32_t>(passing.GetTimeCorrection());
  m_record.nRtcTime = passing.GetRtcTime();
  m_record.nUtcTime = passing.GetUtcTime();
  // A flag given to a rider is nobody's crossing: its lap has no transponder, so the rider's
  // own crossing right after the flag is never taken as a second read of it.
  m_record.nTransponder = passing.GetKind() == kKindFlag ? 0 : passing.GetTransponderNumber();
  m_record.nDriver = passing.GetDriver();
  m_record.nTimelineId = static_cast<uint32_t>(passing.GetTimelineId());
  m_record.nHits = passing.GetHits();
  m_record.nStrength = passing.GetStrength();
  m_record.nNoise = passing.GetNoise();
  const CBaseCategory* pCategory = FindCategory();
  const uint8_t nFinishMethod = pCategory ? pCategory->GetFinishMethod() : 0;
  const uint16_t nRunFlags = GetRunFlags();

  // The passing's own bits lie lowest and its calculated bits start at bit 8, below the flag state
  // and special flag. BuildFlagLap shifts the calculated bits by 16 instead, because there they
  // carry the state itself.
  m_record.nFlags = nFlagsInForce | static_cast<uint32_t>(passing.GetCalculatedBits()) << 8 | passing.GetBits();

  if (pPrev) {
    if (m_record.nDriver != pPrev->m_record.nDriver) m_record.nFlags |= kFlagDriverChanged;
    const bool bPrevFinished = IsFinishOrStop(pPrev->GetSpecialFlag());
    // A second finish in a row becomes a stop. With an individual finish, any lap after a finish
    // or stop becomes a stop, and since a stop passes the same test for the next lap, it carries
    // on to the end.
    if (GetSpecialFlag() == kSpecialFinish && bPrevFinished) SetSpecialFlag(kSpecialStop);
    if ((nFinishMethod == CBaseCategory::kFinishIndividualOnLaps ||
         nFinishMethod == CBaseCategory::kFinishIndividualOnTime) &&
        bPrevFinished)
      SetSpecialFlag(kSpecialStop);
    const int64_t nMinimum = m_pRun ? m_pRun->GetMinimumLapTime() : kNoTime;
    const int64_t nSincePrev = TimeDiff(m_record.nPassingTime, pPrev->m_record.nPassingTime);
    // With a minimum of 20 s, a gap of 19.9 s is marked and one of exactly 20 s is not. The mark
    // must be set before GetLapState reads the flags.
    if (HasTime(nMinimum) && HasTime(nSincePrev) && nSincePrev < nMinimum) m_record.nFlags |= kFlagTooShort;
    if (GetFlagState() == kFlagStateRed && (nRunFlags & CBaseRun::kFlagCountTimeRed)) m_record.nFlags |= kFlagIgnored;
  }

  // A missing previous lap is passed as all bits set, so that it differs from a previous lap with
  // no flags. Special flags set further down no longer change this state.
  if (m_record.nCompetitorId != -1 && m_pMatrix) m_nLapState = m_pMatrix->GetLapState(m_record.nFlags, pPrev ? pPrev->m_record.nFlags : 0xFFFFFFFFu);
  // The test is on the passing's own ignored bit, not the record's: a lap marked ignored just
  // above still counts and is timed when kFlagCountLapsRed is set too.
  if (GetFlagState() == kFlagStateRed && !(passing.GetBits() & kFlagIgnored) && (nRunFlags & CBaseRun::kFlagCountLapsRed))
    m_nLapState = kStateCounts | kStateTimed;

  if (pRef) {
    // A reference at 100 s with a correction of 2 s, and a lap 60 s later with a correction of 5
    // s, give 100 - 2 + 5 + 60 = 163 s.
    if (m_nLapState & kStateTimed) {
      // The reference's own correction is taken out and this lap's put in.
      m_record.nElapsedTime = TimeSum(TimeSum(TimeDiff(pRef->m_record.nElapsedTime, pRef->m_record.nTimeOffset), m_record.nTimeOffset),
                               TimeDiff(m_record.nPassingTime, pRef->m_record.nPassingTime));
    } else if (pPrev) {
      // An untimed lap takes over the elapsed time before it, so the time stands still.
      m_record.nElapsedTime = pPrev->m_record.nElapsedTime;
    }
  }

  // An elapsed time equal to the race time does not finish yet; it must be over it. Laps already
  // set to stop are left so, which keeps the finish on one lap.
  if (nFinishMethod == CBaseCategory::kFinishIndividualOnTime && HasTime(m_record.nElapsedTime) && pCategory &&
      m_record.nElapsedTime > pCategory->GetRaceTime() && GetSpecialFlag() != kSpecialStop)
    SetSpecialFlag(kSpecialFinish);

  // This needs the lap state from above, and the distance check below needs the lap number it
  // sets.
  ComputeLapNumberAndTime(pPrev);

  if (nFinishMethod == CBaseCategory::kFinishIndividualOnLaps && pCategory &&
      m_record.nLapNumber >= pCategory->GetRaceDistance() && GetSpecialFlag() != kSpecialStop)
    SetSpecialFlag(kSpecialFinish);
}

void CLapRow::ComputeLapNumberAndTime(const CLapRow* pPrev) {
  const uint16_t nRunFlags = GetRunFlags();
  // "countfirst" 2 counts the first passing; 3 (from green) wins over it.
  const bool bCountFirst =
      (nRunFlags & CBaseRun::kFlagCountFirstLap) && !(nRunFlags & CBaseRun::kFlagCountFromGreen);
  if (!pPrev) {
    // When the first passing counts, started laps that count are numbered 1, 2, 3; otherwise 0, 1,
    // 2.
    m_record.nLapNumber = (bCountFirst && GetFlagState() != kFlagStateNotStarted) ? 1 : 0;
    return;
  }
  m_record.nLapNumber = pPrev->m_record.nLapNumber;
  if (m_nLapState & kStateCounts) {
    // A previous lap from before the start is no beginning of a lap, so the number stays unless
    // first passings count.
    if (pPrev->GetFlagState() != kFlagStateNotStarted || bCountFirst) ++m_record.nLapNumber;
    // The comparison is for equality and sits inside the counting branch, so the finish falls on
    // the counted lap that reaches the distance.
    if ((nRunFlags & CBaseRun::kFlagStartStaggered) && !(nRunFlags & kRunFlagNoAutoFinish) && m_pRun &&
        m_record.nLapNumber == m_pRun->GetRaceDistance(m_record.nCategoryId))
      SetSpecialFlag(kSpecialFinish);
  }
  // Lap time is the plain gap between the two passings, without corrections, and is set even for a
  // lap that does not count.
  if (HasTime(pPrev->m_record.nPassingTime)) m_record.nLapTime = TimeDiff(m_record.nPassingTime, pPrev->m_record.nPassingTime);
  // A lap time of zero would divide by zero. A length of 5 and a lap of 90 s, which is 0.025 h,
  // give a speed of 200.
  if (HasTime(m_record.nLapTime) && m_record.nLapTime != 0)
    m_dSpeed = m_dTrackLength / (static_cast<double>(m_record.nLapTime) / kMicrosecondsPerHour);
}

void CLapRow::BuildFlagLap(const CBasePassing& passing, const CLapRow* pPrevFlag, const CLapRow* pCategoryStart) {
  m_record.nPassingId = passing.GetId();
  m_record.nPassingTime = passing.GetTimeOfDay();
  m_record.nRtcTime = passing.GetRtcTime();
  m_record.nUtcTime = passing.GetUtcTime();
  m_record.nCategoryId = passing.GetPrimeCategoryId();
  m_record.nPrimeId = passing.GetPrimeId();

  const uint8_t nCalculated = passing.GetCalculatedBits();
  // The lowest three calculated bits are the flag state and the next three the special flag: 0x0A
  // means state 2 and special 1. Shifted by 16 they land under the two masks.
  m_record.nFlags = static_cast<uint32_t>(nCalculated) << 16 | passing.GetBits();
  uint8_t nState = nCalculated & 7;
  const uint8_t nSpecial = nCalculated >> 3 & 7;
  if (nSpecial != kSpecialNormal && nSpecial != kSpecialStop) {
    // A prime or a finish leaves the flag state as it was.
    nState = pPrevFlag ? pPrevFlag->GetFlagState() : uint8_t{kFlagStateNotStarted};
    m_record.nFlags = (m_record.nFlags & ~kFlagStateMask) | static_cast<uint32_t>(nState) << 16;
  }

  if (!(passing.GetBits() & kFlagIgnored) && nState != kFlagStateNotStarted) {
    // This range relies on the states from kFlagStateStarted to kFlagStateYellowNC being numbered
    // in one run with red outside it. A flag lap is timed at most; it is never given kStateCounts.
    if (nState >= kFlagStateStarted && nState <= kFlagStateYellowNC) {
      m_nLapState = kStateTimed;
    } else if (nState == kFlagStateRed) {
      const uint16_t nRunFlags = GetRunFlags();
      // Either of the two red options is enough to keep time running under red.
      m_nLapState = (nRunFlags & (CBaseRun::kFlagCountLapsRed | CBaseRun::kFlagCountTimeRed)) ? kStateTimed : 0u;
    }
  }

  if (pCategoryStart) {
    m_record.nElapsedTime = TimeDiff(pCategoryStart->m_record.nElapsedTime, pCategoryStart->m_record.nTimeOffset);
    // Whether time has run since the start is decided by the start lap's state, not by this lap's.
    // If the start was not timed, its elapsed time without its correction is the result.
    if (pCategoryStart->m_nLapState & kStateTimed)
      m_record.nElapsedTime = TimeSum(TimeSum(m_record.nElapsedTime, m_record.nTimeOffset), TimeDiff(m_record.nPassingTime, pCategoryStart->m_record.nPassingTime));
  }
}

void CLapRow::BuildPhotocellLap(const CBasePassing& passing, uint32_t nFlagsInForce) {
  m_record.nPassingId = passing.GetId();
  // The time goes into its own field and nPassingTime is left alone, so a photocell is not taken
  // for a crossing.
  m_record.nPhotocellTime = passing.GetTimeOfDay();
  m_record.nTimelineId = static_cast<uint32_t>(passing.GetTimelineId());
  m_record.nNoise = passing.GetNoise();
  m_record.nRtcTime = passing.GetRtcTime();
  m_record.nUtcTime = passing.GetUtcTime();
  m_record.nFlags = nFlagsInForce | passing.GetBits();
}

void CLapRow::SetTimelinePassing(const CBaseTimeline& timeline, CBasePassing* pPassing) {
  const size_t nIndex = timeline.GetOrder();
  // The slots date from the last Reset; a timeline whose order lies outside them is passed over
  // silently.
  if (nIndex < m_timelinePassings.size()) m_timelinePassings[nIndex] = pPassing;
}

void CLapRow::SetSectionResult(int nIndex, CSectionResult* pResult) {
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_sectionResults.size())
    m_sectionResults[static_cast<size_t>(nIndex)] = pResult;
}

void CLapRow::SetSecondTransponder(const CBasePassing& passing) {
  // The second transponder has its own fields, so the lap's passing time and first transponder
  // stay.
  m_record.nSecondPassingTime = passing.GetTimeOfDay();
  m_record.nSecondTransponder = passing.GetTransponderNumber();
}

void CLapRow::SetIgnored(bool bIgnored) {
  // Only the bit changes; the lap state, number and times worked out earlier are not adjusted.
  if (bIgnored)
    m_record.nFlags |= kFlagIgnored;
  else
    m_record.nFlags &= ~static_cast<uint32_t>(kFlagIgnored);
}

CBasePassing* CLapRow::GetTimelinePassing(int nIndex) const {
  // Null stands for an index out of range as well as for an empty slot.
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

void CLapRecord::Write(CZBBuffer& buffer) {
  // If the buffer gives no space, nothing is written and the caller is not told. Transfer serves
  // both writer and reader, which keeps the field order the same in both directions.
  if (uint8_t* p = buffer.WriteSpace(kSize)) {
    CRecordWriter writer(p);
    Transfer(writer);
  }
}

void CLapRecord::WriteClient(CZBBuffer& buffer) {
  if (uint8_t* p = buffer.WriteSpace(kClientSize)) {
    CRecordWriter writer(p);
    TransferClient(writer);
  }
}

bool CLapRecord::Read(CZBBuffer& buffer) {
  const uint8_t* p = buffer.ReadSpace(kSize);
  // On false the record keeps its old values, since nothing is transferred before the space is
  // known to be there.
  if (!p) return false;
  CRecordReader reader(p);
  Transfer(reader);
  return true;
}

bool CLapRecord::ReadClient(CZBBuffer& buffer) {
  const uint8_t* p = buffer.ReadSpace(kClientSize);
  if (!p) return false;
  CRecordReader reader(p);
  TransferClient(reader);
  return true;
}

bool CLapRecord::ReadTail(CZBBuffer& buffer) {
  const uint8_t* p = buffer.ReadSpace(kTailSize);
  if (!p) return false;
  CRecordReader reader(p);
  TransferTail(reader);
  return true;
}

void CLapRow::WriteRecord(CZBBuffer& buffer) { m_record.Write(buffer); }

void CLapRow::WriteClientRecord(CZBBuffer& buffer) { m_record.WriteClient(buffer); }

// This reads through ReadTail, not Read, so fields that TransferTail does not handle keep their
// values.
bool CLapRow::ReadRecord(CZBBuffer& buffer) { return m_record.ReadTail(buffer); }
