/*
 * Builds one competitor's standing in a run from a stream of passings. AddPassing files each
 * passing in the open lap, moves the sections along, completes the lap at a lap-line timeline,
 * folds it into the totals through UpdateTotals, and then updates state, timeline marks and
 * stints. The laps, section results, driver results and stints live in owning lists; the lap
 * pointers and section slots borrow from them. Recompute empties these lists and resets the
 * borrowed pointers together, so passings must be fed in again afterwards. Positions come from
 * outside through SetPosition, while TickState and CheckPitWindowAndStops age the shown state as
 * time goes on.
 */
#include "results/ResultRow.h"

#include <cstdio>
#include <string>

#include "kernel/ClientList.h"
#include "kernel/Message.h"
#include "kernel/ZBLogWriter.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/DriverResult.h"
#include "results/LapRow.h"
#include "results/ResultMessages.h"
#include "results/ResultTime.h"
#include "results/SectionResult.h"
#include "results/TrackResult.h"

namespace {

// The start value of a gap to the next row: the low 48 bits all set, so a smaller real gap
// compares below it.
constexpr int64_t kNoGap = 0x0000FFFFFFFFFFFFll;

bool IsWatched(const CBaseSection& section) { return (section.GetFlags() & CSectionResult::kSectionWatched) != 0; }

bool IsPhotocellRowKind(uint8_t nKind) {
  return nKind == CLapRow::kKindPhotocell1 || nKind == CLapRow::kKindPhotocell2 || nKind == CLapRow::kKindPhotocell3;
}

// A correction a console left unset counts as none.
int64_t Correction(int64_t n) { return HasTime(n) ? n : 0; }

}  // namespace

// Run and competitor may be null. The competitor id is copied here and is -1 without a competitor.
CResultRow::CResultRow(CBaseRun* pRun, CBaseCompetitor* pCompetitor, CTheMatrix* pMatrix, CClientList* pClients)
    : m_pRun(pRun),
      m_pCompetitor(pCompetitor),
      m_pMatrix(pMatrix),
      m_nCompetitorId(pCompetitor ? pCompetitor->GetId() : -1),
      m_pClients(pClients) {
  // Recompute resets the gaps to the first and previous rows but leaves these as they are.
  for (int i = 0; i < kOrders; ++i) m_nGapToNext[i] = kNoGap;
  Recompute();
}

CResultRow::~CResultRow() { DeleteResults(); }

CBaseTrack* CResultRow::GetTrack() const { return m_pRun ? m_pRun->GetTrack() : nullptr; }

uint32_t CResultRow::GetRunId() const { return m_pRun ? static_cast<uint32_t>(m_pRun->GetId()) : 0; }

uint16_t CResultRow::GetRunFlags() const { return m_pRun ? m_pRun->GetFlags() : 0; }

// Frees what the row owns but leaves the borrowed lap and section pointers dangling. A caller must
// either be destroying the row or reset them straight afterwards, as Recompute does.
void CResultRow::DeleteResults() {
  m_pNextLap.reset();
  m_laps.DeleteAll();
  m_driverResults.DeleteAll();
  m_stints.DeleteAll();
  m_sectionResults.DeleteAll();
}

// Returns the row to its state before the first passing, with one open lap in the list and the
// competitor's corrections already applied. Pointers to this row's laps, stints or section results
// that were taken earlier are invalid afterwards.
void CResultRow::Recompute() {
  // Must be read before DeleteResults empties the list. The last entry is the open lap, so a count
  // of 1 means no lap was completed and 2 means one was.
  m_bHadLaps = m_laps.GetCount() >= 2;
  if (!m_bHadLaps) m_bTimeTrialStartAdded = false;
  DeleteResults();

  CBaseTrack* pTrack = GetTrack();
  const size_t nSections = pTrack ? static_cast<size_t>(pTrack->GetSections().GetCount()) : 0;
  // One slot for each section, indexed by the section's order. The sizes are fixed until the next
  // Recompute, which is why Slot checks the range.
  m_openSections.assign(nSections, nullptr);
  m_bestSections.assign(nSections, nullptr);
  m_currentSections.assign(nSections, nullptr);
  // Track and pit-lane timelines get separate mark lists. With track timelines at orders 0 to 2
  // and pit timelines at 3 and 4, the lists hold 3 and 2 marks and the first pit index is 3, so
  // order 4 becomes pit mark 1.
  size_t nTrackTimelines = 0, nPitTimelines = 0;
  // 255 means there is no such timeline. The first pit-lane timeline in the list is kept, while
  // among the track timelines flagged kTimelineNoMarkBefore the last one wins.
  m_nFirstPitTimelineIndex = 255;
  m_nFirstMarkedTimelineIndex = 255;
  if (pTrack) {
    for (const CBaseTimeline* p : pTrack->GetTimelineList()) {
      if (p->GetFlags() & kTimelinePitLane) {
        ++nPitTimelines;
        if (m_nFirstPitTimelineIndex == 255) m_nFirstPitTimelineIndex = p->GetOrder();
      } else {
        ++nTrackTimelines;
        if (p->GetFlags() & kTimelineNoMarkBefore) m_nFirstMarkedTimelineIndex = p->GetOrder();
      }
    }
  }
  m_trackMarks.assign(nTrackTimelines, 0);
  m_pitMarks.assign(nPitTimelines, 0);
  m_nLastTrackTimelineIndex = -1;
  m_nLastPitTimelineIndex = -1;
  m_nLastMarkPassingTime = 0;
  m_nStateCode = kStateNone;
  m_nStateCountdown = 0;
  m_dTrackLength = pTrack ? pTrack->GetLength() : 0.0;

  m_bFinishOffsetSet = false;
  m_nFinishOffset = 0;
  m_bNewBestLap = false;
  m_nLastTimedFlags = 0xFFFFFFFF;
  m_nLastLapState = 0xFFFFFFFF;
  m_nTotalTime = kNoTime;
  m_nBunchTime = kNoTime;
  m_nGapAheadOverall = kNoTime;
  m_nLastTimedPassingTime = kNoTime;
  m_nPitWindowEnd = kNoTime;
  m_nLapCount = 0;
  m_nLeaderLap = 0;
  m_nLapsLed = 0;
  m_nAdjustedBestLapTime = kNoTime;
  m_nBestLapTime = kNoTime;
  m_dBestLapSpeed = 0.0;
  m_dBestLapOwnSpeed = 0.0;
  m_nBestLapNumber = 0;
  m_nBestLapPassingTime = kNoTime;
  m_nSecondBestLapTime = kNoTime;
  m_dSecondBestLapSpeed = 0.0;
  m_nSecondBestLapNumber = 0;
  for (int64_t& n : m_nLastLapTimes) n = kNoTime;
  m_dLastLapSpeed = 0.0;
  m_nLastTransponder = 0xFFFFFFFF;
  m_nLastDriver = 255;
  m_nLapMarker = kMarkerNormal;
  m_nBunchMarker = kMarkerNormal;
  m_dDistance = 0.0;
  m_nPace = kNoTime;
  m_pReferenceLap = m_pLastCountedLap = m_pOpenLap = nullptr;
  m_pLastTimeline = nullptr;
  m_pLastPassing = m_pLastPassingBeforeFinish = m_pWatchedEntryPassing = m_pPitOutPassing = nullptr;
  m_pLastWatchedExit = m_pLastWatchedEntry = nullptr;
  m_nManualPassings = m_nPhotocellPassings = 0;
  m_nLapTimeSum = 0;
  m_nLapTimeCount = 0;
  // 0xFFFF means not placed yet; SetPosition then has nothing to compare with and leaves the state
  // code alone.
  for (int i = 0; i < kOrders; ++i) {
    m_nPositions[i] = m_nLastLapPositions[i] = 0xFFFF;
    m_nGapToFirst[i] = m_nGapToPrevious[i] = 0;
  }
  m_bFirstLapPending = true;
  m_nClassified = 1;

  // NextOpenLap takes the spare lap made here and makes another. From then on m_pOpenLap is set,
  // which AddPassing relies on without a check.
  m_pNextLap = std::make_unique<CLapRow>(this, m_pRun, m_pMatrix, m_pCompetitor);
  NextOpenLap();

  // These four values are copied, so a later change of them on the competitor reaches the totals
  // after the next Recompute.
  m_nCorrectionTotalTime = m_pCompetitor ? Correction(m_pCompetitor->GetCorrectionTotalTime()) : 0;
  m_nCorrectionBonusPenalty = m_pCompetitor ? Correction(m_pCompetitor->GetCorrectionManualBonusPenalty()) : 0;
  m_nCorrectionLaps = m_pCompetitor ? m_pCompetitor->GetCorrectionLaps() : 0;
  m_nCorrectionBestLapTime = m_pCompetitor ? Correction(m_pCompetitor->GetCorrectionBestLapTime()) : 0;
  m_bHasCorrections = m_nCorrectionTotalTime != 0 || m_nCorrectionBonusPenalty != 0 || m_nCorrectionLaps != 0 ||
                      m_nCorrectionBestLapTime != 0 || (m_pCompetitor && m_pCompetitor->GetBonusTimeSum() != 0);
  // Lets a row without laps show its corrections: a lap correction of 2 gives a lap count of 2
  // before any passing.
  if (m_bHasCorrections) UpdateTotals(nullptr);

  // Creates the driver results up front, so a driver without laps has one too. Index 255 is left
  // out because it stands for no driver.
  if (m_pCompetitor)
    for (int i = 0; i < m_pCompetitor->GetDriverCount() && i < 255; ++i)
      GetDriverResult(static_cast<uint8_t>(i), (GetRunFlags() & CBaseRun::kFlagCountFirstLap) != 0);
}

// Appends a fresh open lap, which the list then owns, and prepares the next spare. The open lap is
// therefore the last entry, and searches through completed laps start at count - 2.
CLapRow* CResultRow::NextOpenLap() {
  CLapRow* pLap = m_pNextLap.release();
  if (!pLap) pLap = new CLapRow(this, m_pRun, m_pMatrix, m_pCompetitor);
  m_laps.Add(pLap);
  m_pNextLap = std::make_unique<CLapRow>(this, m_pRun, m_pMatrix, m_pCompetitor);
  m_pOpenLap = pLap;
  return pLap;
}

// Finds or creates the driver's result. bCountFirstLap matters at creation; for an existing result
// it is ignored.
CDriverResult* CResultRow::GetDriverResult(uint8_t nDriver, bool bCountFirstLap) {
  CDriverResult* p = m_driverResults.Lookup(nDriver);
  if (!p) {
    p = new CDriverResult(this, nDriver, bCountFirstLap);
    m_driverResults.SetAt(nDriver, p);
  }
  return p;
}

// Gives the address of the section's slot so the caller can read or replace it, or null when the
// order lies outside the list. The address holds until the slot lists are reassigned.
CSectionResult** CResultRow::Slot(std::vector<CSectionResult*>& slots, const CBaseSection& section) {
  const size_t nIndex = section.GetOrder();
  return nIndex < slots.size() ? &slots[nIndex] : nullptr;
}

CBaseSection* CResultRow::GetFirstWatchedSection() const {
  CBaseTrack* pTrack = GetTrack();
  if (!pTrack) return nullptr;
  for (CBaseSection* p : pTrack->GetSectionList(0))
    if (IsWatched(*p)) return p;
  return nullptr;
}

// Empties slots without deleting the results, which stay in m_sectionResults. With bOpenToo the
// sections in progress are dropped as well, so a later exit finds no open result and completes
// nothing.
void CResultRow::ClearWatchedSlots(bool bOpenToo) {
  CBaseTrack* pTrack = GetTrack();
  if (!pTrack) return;
  for (CBaseSection* p : pTrack->GetSectionList(0)) {
    if (!IsWatched(*p)) continue;
    if (CSectionResult** pp = Slot(m_currentSections, *p)) *pp = nullptr;
    if (bOpenToo)
      if (CSectionResult** pp = Slot(m_openSections, *p)) *pp = nullptr;
  }
}

// Closes the open results of sections that end at this timeline and updates marks and personal
// bests. It runs before the lap is built, so m_pOpenLap is still the lap this passing belongs to.
void CResultRow::CompleteSections(CBasePassing* pPassing, CBaseTimeline* pTimeline,
                                  CObjectVector<CSectionResult>& newBests) {
  CBaseTrack* pTrack = GetTrack();
  if (!pTrack) return;
  const CBaseSection* pFirstWatched = GetFirstWatchedSection();
  for (CBaseSection* pSection : pTrack->GetSectionList(0)) {
    if (pSection->GetExitTimelineId() != static_cast<uint32_t>(pTimeline->GetId())) continue;
    CSectionResult** ppOpen = Slot(m_openSections, *pSection);
    // An exit without a recorded entry has nothing to measure and is passed over.
    if (!ppOpen || !*ppOpen) continue;
    CSectionResult* pResult = *ppOpen;
    *ppOpen = nullptr;
    // SetExit gets the last completed counted lap, while the result itself is filed under the lap
    // still open.
    pResult->SetExit(pPassing, m_pLastCountedLap);
    pResult->SetLap(m_pOpenLap);
    if (pSection->GetOrdinaryIndex() != 255) m_pOpenLap->SetSectionResult(pSection->GetOrdinaryIndex(), pResult);
    pResult->SetMark(CSectionResult::kMarkCompleted);
    if (IsWatched(*pSection)) {
      // A result marked as personal best keeps that mark; a merely completed one steps back for
      // the newer exit.
      if (m_pLastWatchedExit && m_pLastWatchedExit->GetMark() == CSectionResult::kMarkCompleted)
        m_pLastWatchedExit->SetMark(CSectionResult::kMarkSuperseded);
      m_pLastWatchedExit = pResult;
      // Leaving the first watched section starts a new round: what the other watched sections
      // showed is cleared and this result alone is put back.
      if (pSection == pFirstWatched) {
        ClearWatchedSlots(false);
        if (CSectionResult** pp = Slot(m_currentSections, *pSection)) *pp = pResult;
        m_nLapMarker = kMarkerNormal;
      }
    }
    if (CSectionResult** ppBest = Slot(m_bestSections, *pSection)) {
      // The comparison is strict, so an equal time leaves the earlier result as best. For
      // durations of 31, 30 and 30 s, the first two each become personal best in turn and the
      // third does not.
      if (!*ppBest || pResult->GetDuration() < (*ppBest)->GetDuration()) {
        pResult->SetMark(CSectionResult::kMarkPersonalBest);
        if (*ppBest) (*ppBest)->SetMark(CSectionResult::kMarkSuperseded);
        *ppBest = pResult;
        newBests.Add(pResult);
      }
    }
    // Sent before UpdateTotals has seen this passing: a rider with 4 laps who completes the fifth
    // here is still reported with lap count 4.
    if (!m_bMessagesSuppressed) SendSectionResult(*pResult);
  }
}

// Opens a result for each section that begins at this timeline. If one is already open, it is
// reused and given the newer entry passing, so a repeated entry adds no second result.
void CResultRow::EnterSections(CBasePassing* pPassing, CBaseTimeline* pTimeline) {
  CBaseTrack* pTrack = GetTrack();
  if (!pTrack) return;
  const CBaseSection* pFirstWatched = GetFirstWatchedSection();
  for (CBaseSection* pSection : pTrack->GetSectionList(0)) {
    if (pSection->GetEntryTimelineId() != static_cast<uint32_t>(pTimeline->GetId())) continue;
    CSectionResult** ppOpen = Slot(m_openSections, *pSection);
    if (!ppOpen) continue;
    const bool bWatched = IsWatched(*pSection);
    if (!*ppOpen) {
      auto* pResult = new CSectionResult(pSection, m_nCompetitorId);
      m_sectionResults.Add(pResult);
      // The first watched section is not shown on entry; CompleteSections shows it at its exit,
      // when the previous round is cleared.
      if (pSection != pFirstWatched)
        if (CSectionResult** pp = Slot(m_currentSections, *pSection)) *pp = pResult;
      if (bWatched) {
        // CheckPitWindowAndStops watches just the latest watched entry, so the previous one must
        // give up its stopped mark here.
        if (m_pLastWatchedEntry) m_pLastWatchedEntry->SetStopped(false);
        m_pLastWatchedEntry = pResult;
      }
      *ppOpen = pResult;
    }
    if (bWatched) m_pWatchedEntryPassing = pPassing;
    (*ppOpen)->SetEntry(pPassing);
  }
}

// Returns the lap built at a lap line, which may be an ignored one, or the earlier lap with
// bMerged true when the passing was a second transponder. Null means that no lap was completed or
// an argument was null. New personal best sections are appended to newBests.
CLapRow* CResultRow::AddPassing(CBasePassing* pPassing, CBaseTimeline* pTimeline, uint32_t nFlagsInForce, bool& bMerged,
                                CObjectVector<CSectionResult>& newBests) {
  bMerged = false;
  if (!pPassing || !pTimeline) return nullptr;
  const bool bIgnored = (pPassing->GetBits() & CLapRow::kFlagIgnored) != 0;
  const uint8_t nTimelineFlags = pTimeline->GetFlags();
  const int64_t nTime = pPassing->GetTimeOfDay();
  m_pOpenLap->SetTimelinePassing(*pTimeline, pPassing);
  m_pLastTimeline = pTimeline;
  if (!bIgnored) m_pLastPassing = pPassing;

  bool bCloseStint = false;
  bool bOpenStint = false;
  // Entry is handled before exit, so a timeline flagged as both ends up with the pit-out marker,
  // and this block does not ask for the stint to close.
  if (nTimelineFlags & kTimelinePitIn) {
    m_nPitWindowEnd = TimeSum(nTime, kPitWindow);
    m_nPitMarker = kMarkerPitIn;
    bCloseStint = (nTimelineFlags & kTimelinePitLane) && !(nTimelineFlags & kTimelinePitOut);
  }
  if (nTimelineFlags & kTimelinePitOut) {
    m_nPitWindowEnd = TimeSum(nTime, kPitWindow);
    m_nPitMarker = kMarkerPitOut;
    m_pPitOutPassing = pPassing;
    // Leaving the pits can start a stint once a timed lap exists; at a lap line the code below may
    // decide this again.
    bOpenStint = m_pLastCountedLap && m_pLastCountedLap->IsTimed();
    // Open watched sections are dropped too, so that none is completed with the pit stop inside
    // its time.
    ClearWatchedSlots(true);
    m_nLapMarker = kMarkerNormal;
  }

  // The shift binds tighter than the mask, so this takes bits 16 to 18: 0x00020000 gives 2.
  const uint8_t nFlagState = static_cast<uint8_t>(nFlagsInForce >> 16 & 7);
  if (!bIgnored && (nFlagState == CLapRow::kFlagStateStarted || nFlagState == CLapRow::kFlagStateYellow) &&
      m_nStateCode != kStateFinished) {
    // Exits come before entries. For a section that starts and ends at the same timeline, the
    // reverse order would replace the entry with this passing just before closing it.
    CompleteSections(pPassing, pTimeline, newBests);
    EnterSections(pPassing, pTimeline);
  }

  CLapRow* pBuilt = nullptr;
  if (nTimelineFlags & kTimelineLapLine) {
    // A transponder passing at the lap line shortly after the last counted lap is attached to that
    // lap as its second transponder. The early return leaves the lap count, timeline marks and
    // stints as they were and sends no passing result.
    if (m_pLastCountedLap && pPassing->GetKind() == CLapRow::kKindTransponder &&
        m_pLastCountedLap->GetTransponder() != 0) {
      const int64_t nSince = TimeDiff(nTime, m_pLastCountedLap->GetPassingTime());
      if (HasTime(nSince) && nSince < kSecondTransponderWindow) {
        m_pLastCountedLap->SetSecondTransponder(*pPassing);
        bMerged = true;
        return m_pLastCountedLap;
      }
    }
    // The previous lap is handed on only when it has an elapsed time to continue from.
    CLapRow* pPrev =
        m_pLastCountedLap && HasTime(m_pLastCountedLap->GetElapsedTime()) ? m_pLastCountedLap : nullptr;
    CLapRow* pLap = m_pOpenLap;
    pLap->BuildFromPassing(*pPassing, pPrev, nFlagsInForce, m_pReferenceLap);
    const uint8_t nSpecial = pLap->GetSpecialFlag();
    // Once the state is finished, sections, pit states and position changes no longer alter it,
    // though later passings can still build laps.
    if (nSpecial == CLapRow::kSpecialFinish) {
      m_nFinishOffset = pLap->GetTimeOffset();
      m_bFinishOffsetSet = m_nFinishOffset != 0;
      m_nStateCode = kStateFinished;
      bCloseStint = true;
    }
    if (nSpecial != CLapRow::kSpecialStop && !bIgnored) m_pLastPassingBeforeFinish = pPassing;
    // An ignored lap stays in the list but does not become the last counted lap or enter the
    // totals.
    if (!pLap->IsIgnored()) {
      m_pLastCountedLap = pLap;
      bOpenStint = pLap->Counts() && nSpecial != CLapRow::kSpecialFinish &&
                   ((nTimelineFlags & kTimelinePitOut) || !(nTimelineFlags & kTimelinePitLane));
      if (pLap->IsTimed()) {
        // Without a reference lap, the first timed lap becomes the zero point of the row's elapsed
        // time. This has to happen before UpdateTotals reads that time.
        if (!m_pReferenceLap) pLap->ResetElapsed();
        m_pReferenceLap = pLap;
      }
      UpdateTotals(pLap);
      const uint8_t nKind = pPassing->GetKind();
      if (nKind == CLapRow::kKindManual) ++m_nManualPassings;
      if (IsPhotocellRowKind(nKind)) ++m_nPhotocellPassings;
      // m_bFirstLapPending must still hold its old value here, so that the driver's result can
      // tell the row's first lap; it is cleared further down.
      if (pLap->GetDriver() != 255)
        GetDriverResult(pLap->GetDriver(), (GetRunFlags() & CBaseRun::kFlagCountFirstLap) != 0)
            ->AddLap(pLap, m_bFirstLapPending);
      // A watched section shown from an earlier lap no longer says where the rider is.
      if (CBaseTrack* pTrack = GetTrack())
        for (CBaseSection* pSection : pTrack->GetSectionList(0)) {
          if (!IsWatched(*pSection)) continue;
          CSectionResult** ppCurrent = Slot(m_currentSections, *pSection);
          if (!ppCurrent || !*ppCurrent || (*ppCurrent)->GetLap() == pLap) continue;
          *ppCurrent = nullptr;
          if (CSectionResult** ppOpen = Slot(m_openSections, *pSection)) *ppOpen = nullptr;
        }
      m_bFirstLapPending = false;
    }
    m_nLapMarker = kMarkerJustCompleted;
    NextOpenLap();
    // Five calls of TickState until the state code is cleared.
    m_nStateCountdown = 5;
    pBuilt = pLap;
  }

  // Pit entry is tested first, so a timeline flagged as both gives the pit-in state although its
  // marker says pit out. A plain track timeline ends any pit state.
  if (!bIgnored && m_nStateCode != kStateFinished) {
    if (nTimelineFlags & kTimelinePitIn)
      m_nStateCode = kStatePitIn;
    else if (nTimelineFlags & kTimelinePitOut)
      m_nStateCode = kStatePitOut;
    else if (nTimelineFlags & kTimelinePitLane)
      m_nStateCode = kStatePitLane;
    else if (m_nStateCode == kStatePitLane || m_nStateCode == kStatePitIn || m_nStateCode == kStatePitOut)
      m_nStateCode = kStateNone;
  }

  // Runs after UpdateTotals, so at a lap line the message already carries the new total and lap
  // count.
  if (!m_bMessagesSuppressed) SendPassingResult(*pPassing, nFlagsInForce);
  TrackTimelines(*pPassing, *pTimeline);

  CTrackResult* pLastStint = m_stints.GetCount() ? m_stints.ElementAt(m_stints.GetCount() - 1) : nullptr;
  // Counted laps on track keep asking for a stint, but a new one starts only when none is running.
  // A close request takes effect only on a running stint.
  if (bOpenStint && (!pLastStint || pLastStint->HasEnded())) {
    auto* pStint = new CTrackResult(this);
    pStint->Update(m_pLastCountedLap, pPassing);
    m_stints.Add(pStint);
  } else if (bCloseStint && pLastStint && !pLastStint->HasEnded()) {
    pLastStint->End(m_pLastCountedLap, pPassing);
  }
  return pBuilt;
}

// Takes the values of a completed lap, then adds the corrections, then updates the bests. Null
// applies the corrections alone, as Recompute does for an empty row.
void CResultRow::UpdateTotals(CLapRow* pLap) {
  if (pLap) {
    m_bNewBestLap = false;
    m_nLastLapState = pLap->GetLapState();
    // The total is replaced by the lap's own elapsed time, not added to, so the corrections
    // applied below do not pile up lap after lap.
    if (pLap->IsTimed()) {
      m_nLastTimedFlags = pLap->GetFlags();
      m_nTotalTime = pLap->GetElapsedTime();
      m_nLastTimedPassingTime = pLap->GetPassingTime();
    }
    if (pLap->Counts()) {
      m_nLapCount = pLap->GetLapNumber();
      m_nLeaderLap = pLap->GetLeaderLap();
      // The oldest value moves first; the other order would copy the newest time into every place.
      m_nLastLapTimes[2] = m_nLastLapTimes[1];
      m_nLastLapTimes[1] = m_nLastLapTimes[0];
      m_nLastLapTimes[0] = pLap->GetLapTime();
      m_dLastLapSpeed = pLap->GetSpeed();
      m_nLastTransponder = pLap->GetTransponder();
      m_nLastDriver = pLap->GetDriver();
      if (m_dTrackLength > 0) {
        // Corrected laps count towards the distance: lap 5 with a correction of 1 on a track of
        // length 2.5 gives 15.0.
        m_dDistance = (m_nCorrectionLaps + static_cast<double>(pLap->GetLapNumber())) * m_dTrackLength;
        if (HasTime(pLap->GetLapTime()))
          m_nPace = static_cast<int64_t>(static_cast<double>(pLap->GetLapTime()) / m_dTrackLength);
      }
    }
  }

  if (m_bHasCorrections) {
    if (!pLap || pLap->IsTimed()) {
      // A row without a total takes the correction itself as its total instead of adding to a
      // missing time.
      if (!HasTime(m_nTotalTime) && m_nCorrectionTotalTime != 0)
        m_nTotalTime = m_nCorrectionTotalTime;
      else
        m_nTotalTime = TimeSum(m_nTotalTime, m_nCorrectionTotalTime);
      if (HasTime(m_nTotalTime) && m_pCompetitor) m_nTotalTime = TimeSum(m_nTotalTime, m_pCompetitor->GetTimeCorrection());
    }
    if (!pLap || pLap->Counts()) {
      // Worked out in signed 64 bits because the correction can be negative: 3 laps with a
      // correction of -5 give -2, which is stored as 0.
      const int64_t nCount = static_cast<int64_t>(m_nLapCount) + m_nCorrectionLaps;
      m_nLapCount = nCount < 0 ? 0 : static_cast<uint32_t>(nCount);
    }
  }

  if (pLap && pLap->MayBeBest()) {
    const int64_t nLast = m_nLastLapTimes[0];
    // An equal time does not replace the best but can become second best. Laps of 62, 60 and 60 s
    // give a best of 62, then 60 with 62 second, then 60 with 60 second.
    if (!HasTime(m_nBestLapTime) || nLast < m_nBestLapTime) {
      m_nSecondBestLapTime = m_nBestLapTime;
      // The lap's own speed is used because m_dBestLapSpeed may hold a speed worked out from the
      // corrected time.
      m_dSecondBestLapSpeed = m_dBestLapOwnSpeed;
      m_nSecondBestLapNumber = m_nBestLapNumber;
      m_nBestLapTime = m_nAdjustedBestLapTime = nLast;
      m_bNewBestLap = true;
      m_dBestLapSpeed = m_dBestLapOwnSpeed = pLap->GetSpeed();
      m_nBestLapNumber = pLap->GetLapNumber();
      if (HasTime(pLap->GetLapTime())) m_nBestLapPassingTime = pLap->GetPassingTime();
    } else if (!HasTime(m_nSecondBestLapTime) || nLast < m_nSecondBestLapTime) {
      m_nSecondBestLapTime = nLast;
      m_dSecondBestLapSpeed = pLap->GetSpeed();
      m_nSecondBestLapNumber = pLap->GetLapNumber();
    }
    if (HasTime(nLast)) {
      // Sum and count move together, and a sum that yields no time changes neither, so
      // GetAverageLapTime stays consistent.
      const int64_t nSum = TimeSum(m_nLapTimeSum, nLast);
      if (HasTime(nSum)) {
        m_nLapTimeSum = nSum;
        ++m_nLapTimeCount;
      }
    }
  }

  // Worked out afresh from the uncorrected best each time, so the correction is not applied twice.
  if (m_bHasCorrections && m_nCorrectionBestLapTime != 0) {
    if (!HasTime(m_nBestLapTime) && !m_bNewBestLap && !m_bHadLaps)
      m_nAdjustedBestLapTime = m_nCorrectionBestLapTime;
    else
      m_nAdjustedBestLapTime = TimeSum(m_nBestLapTime, m_nCorrectionBestLapTime);
    // Dividing by 3600000000 turns microseconds into hours: 90,000,000 is 0.025 h, and a track
    // length of 4.5 then gives a speed of 180.
    m_dBestLapSpeed = HasTime(m_nAdjustedBestLapTime) && m_nAdjustedBestLapTime != 0
                          ? m_dTrackLength / (static_cast<double>(m_nAdjustedBestLapTime) / 3600000000.0)
                          : 0.0;
  }
}

// Stores the position and, after a lap, turns the change into a state code. Normally it compares
// with the position at the row's last lap; a displaced row is compared with its current position,
// and its last-lap position stays. Moving from 5 to 3 counts as gained.
void CResultRow::SetPosition(int nOrder, uint16_t nPosition, bool bAfterLap, bool bDisplaced) {
  if (!ValidOrder(nOrder)) return;
  uint16_t nOld;
  if (bAfterLap && !bDisplaced) {
    nOld = m_nLastLapPositions[nOrder];
    m_nLastLapPositions[nOrder] = nPosition;
  } else {
    nOld = m_nPositions[nOrder];
  }
  m_nPositions[nOrder] = nPosition;
  if (nOld == 0xFFFF || HasFinalState(true) || !bAfterLap || !m_pLastCountedLap) return;
  if (nPosition == nOld) {
    m_nStateCode = kStateSamePosition;
  } else if (nPosition < nOld) {
    m_nStateCode = kStateGained;
  } else {
    m_nStateCode = kStateLost;
    if (nOrder == 1) m_nStateCountdown = 5;
  }
}

// Makes a matching flag lap the reference from which later laps are built. If set before the first
// timed lap, it also keeps that lap from becoming its own zero point. The row borrows the lap,
// which must outlive that use.
void CResultRow::SetStartLap(CLapRow* pFlagLap) {
  if (!pFlagLap || !pFlagLap->IsTimed() || !HasTime(pFlagLap->GetElapsedTime())) return;
  // A flag of category -1 applies to every category.
  const int32_t nCategory = m_pCompetitor ? m_pCompetitor->GetCategory() : -1;
  if (pFlagLap->GetCategoryId() == -1 || pFlagLap->GetCategoryId() == nCategory) m_pReferenceLap = pFlagLap;
}

// Counts down one step and returns true when it clears the state. From 5, a lost position is
// cleared on the third call; other states go on the fifth, except pit and finished states.
bool CResultRow::TickState() {
  if (m_nStateCountdown == 0) return false;
  const uint8_t nWas = m_nStateCountdown--;
  if ((nWas == 3 && m_nStateCode == kStateLost) || (nWas == 1 && !HasFinalState(true))) {
    m_nStateCode = kStateNone;
    return true;
  }
  return false;
}

void CResultRow::ClearTransientState() {
  if (!HasFinalState(true)) m_nStateCode = kStateNone;
}

// Returns true when something shown has changed. A stop is reported once, since the stopped mark
// blocks the test until it is taken off.
bool CResultRow::CheckPitWindowAndStops(int64_t nNow) {
  bool bChanged = false;
  // The pit marker shows for the pit window, whatever the row's state did since.
  if (m_nPitMarker != kMarkerNormal && HasTime(m_nPitWindowEnd) && HasTime(nNow) && nNow > m_nPitWindowEnd) {
    m_nPitMarker = kMarkerNormal;
    bChanged = true;
  }
  if (m_pLastWatchedEntry && !HasFinalState(true) && !m_pLastWatchedEntry->IsStoppedMarked() &&
      m_pLastWatchedEntry->IsStopped(nNow)) {
    // The slots are cleared across the board so that the section where the rider stopped is the
    // one left showing.
    for (CSectionResult*& p : m_currentSections) p = nullptr;
    m_pLastWatchedEntry->SetStopped(true);
    if (m_pLastWatchedEntry->GetSection())
      if (CSectionResult** pp = Slot(m_currentSections, *m_pLastWatchedEntry->GetSection())) *pp = m_pLastWatchedEntry;
    bChanged = true;
  }
  return bChanged;
}

// Marks are 0 for not reached, 1 for the latest timeline and 2 for those behind it. With five
// track timelines, going from index 1 to 3 gives 2, 2, 2, 1, 0, so a missed timeline counts as
// passed. A later passing at index 0 starts a new lap: 1, 0, 0, 0, 0.
void CResultRow::TrackTimelines(const CBasePassing& passing, const CBaseTimeline& timeline) {
  const bool bPit = (timeline.GetFlags() & kTimelinePitLane) != 0;
  int nIndex = timeline.GetOrder();
  if (bPit) {
    // A pit timeline's place counts from the first pit timeline of the track.
    if (m_nFirstPitTimelineIndex == 255 || nIndex < m_nFirstPitTimelineIndex) return;
    nIndex -= m_nFirstPitTimelineIndex;
  }
  std::vector<uint8_t>& marks = bPit ? m_pitMarks : m_trackMarks;
  std::vector<uint8_t>& other = bPit ? m_trackMarks : m_pitMarks;
  int32_t& nLast = bPit ? m_nLastPitTimelineIndex : m_nLastTrackTimelineIndex;
  int32_t& nOtherLast = bPit ? m_nLastTrackTimelineIndex : m_nLastPitTimelineIndex;
  if (static_cast<size_t>(nIndex) >= marks.size()) return;
  const int64_t nTime = passing.GetTimeOfDay();

  // The rider is either on the track or in the pit lane, so the first mark in one list wipes the
  // other.
  if (nOtherLast != -1) {
    for (uint8_t& m : other) m = 0;
    nOtherLast = -1;
  }
  const bool bNewLap = nLast != -1 && nIndex <= nLast && nTime > m_nLastMarkPassingTime;
  if (nLast != -1 && nIndex <= nLast && !bNewLap) return;  // an older passing moves nothing
  // Timelines before nFrom stay unmarked: with the flagged timeline at index 2, a passing at index
  // 3 gives 0, 0, 2, 1.
  int nFrom = 0;
  if (!bPit) {
    if (timeline.GetFlags() & kTimelineNoMarkBefore)
      nFrom = nIndex;
    else if (m_nFirstMarkedTimelineIndex != 255 && m_nFirstMarkedTimelineIndex <= nIndex)
      nFrom = m_nFirstMarkedTimelineIndex;
  }
  for (int i = 0; i < static_cast<int>(marks.size()); ++i) {
    if (i == nIndex)
      marks[i] = 1;
    else if (i < nIndex)
      marks[i] = i >= nFrom ? 2 : 0;
    else if (bNewLap)
      marks[i] = 0;
  }
  nLast = nIndex;
  m_nLastMarkPassingTime = nTime;
}

// These states are protected from position changes and from the countdown in TickState.
bool CResultRow::HasFinalState(bool bFinishedToo) const {
  return m_nStateCode == kStatePitLane || m_nStateCode == kStatePitIn || m_nStateCode == kStatePitOut ||
         (bFinishedToo && m_nStateCode == kStateFinished);
}

// Overdue means more than three times the last lap time since the last timed passing: after a 60 s
// lap at 10:00:00, that is later than 10:03:00. A row with no timed passing is overdue, while one
// without a lap time yet is not. A marked stop counts at once, unless the row is in the pits or
// finished.
bool CResultRow::IsOverdue(int64_t nNow) const {
  if (!HasFinalState(true) && m_pLastWatchedEntry && m_pLastWatchedEntry->IsStoppedMarked()) return true;
  if (!HasTime(m_nLastTimedPassingTime)) return true;
  const int64_t nLast = m_nLastLapTimes[0];
  if (!HasTime(nLast)) return false;
  const int64_t nDue = TimeSum(m_nLastTimedPassingTime, TimeSum(nLast, TimeSum(nLast, nLast)));
  return HasTime(nDue) && HasTime(nNow) && nNow > nDue;
}

bool CResultRow::IsOverdue() const { return IsOverdue(GetNow()); }

int64_t CResultRow::GetAverageLapTime() const {
  return m_nLapTimeCount == 0 ? kNoTime : m_nLapTimeSum / static_cast<int64_t>(m_nLapTimeCount);
}

// 3 is a lap equal to the row's best that was just completed, 4 the same for a row placed first in
// order 1, and 5 a lap faster than the one before. The comparison uses the uncorrected best time.
uint8_t CResultRow::GetLastLapMarker() const {
  const int64_t nLast = m_nLastLapTimes[0];
  if (HasTime(nLast) && nLast == m_nBestLapTime && m_nLapMarker == kMarkerJustCompleted)
    return m_nPositions[1] == 1 ? 4 : 3;
  if (HasTime(nLast) && HasTime(m_nLastLapTimes[1]) && nLast < m_nLastLapTimes[1]) return 5;
  return m_nLapMarker;
}

int64_t CResultRow::GetTimeBehind() const {
  const int64_t nGap = m_nGapToFirst[0];
  if (nGap >= 0 && HasTime(nGap) && (static_cast<uint64_t>(nGap) >> 32) > 0xFFFF) return nGap;
  if (!HasTime(m_nBunchTime)) return kNoTime;
  return TimeDiff(m_nTotalTime, m_nBunchTime);
}

CSectionResult* CResultRow::GetCurrentSectionAt(int nIndex) const {
  return nIndex >= 0 && static_cast<size_t>(nIndex) < m_currentSections.size() ? m_currentSections[nIndex] : nullptr;
}

CSectionResult* CResultRow::GetBestSectionAt(int nIndex) const {
  return nIndex >= 0 && static_cast<size_t>(nIndex) < m_bestSections.size() ? m_bestSections[nIndex] : nullptr;
}

CSectionResult* CResultRow::GetOpenSectionAt(int nIndex) const {
  return nIndex >= 0 && static_cast<size_t>(nIndex) < m_openSections.size() ? m_openSections[nIndex] : nullptr;
}

// Finds the earliest lap of the run of laps at or beyond the given leader lap. With completed laps
// at leader laps 1, 2 and 4, asking for 3 gives the lap at 4, 5 gives the open lap and 6 gives
// null.
CLapRow* CResultRow::FindLapByNumber(uint16_t nLeaderLap) {
  const int nCount = m_laps.GetCount();
  if (nCount < 2) return nullptr;
  CLapRow* pLast = m_laps.ElementAt(nCount - 1);
  CLapRow* pPrev = m_laps.ElementAt(nCount - 2);
  if (static_cast<uint32_t>(pPrev->GetLeaderLap()) + 1 == nLeaderLap) return pLast;
  CLapRow* pFound = nullptr;
  for (int i = nCount - 2; i >= 0; --i) {
    CLapRow* p = m_laps.ElementAt(i);
    if (!p->IsIgnored() && p->GetLeaderLap() < nLeaderLap) break;
    pFound = p;
  }
  return pFound;
}

// Takes the first match in list order, so the answer is the earliest lap as long as the laps stand
// in time order.
CLapRow* CResultRow::FindLapByTimelineTime(int64_t nTime, int nTimelineIndex) {
  for (CLapRow* p : m_laps) {
    if (p->IsIgnored()) continue;
    const int64_t t = p->GetTimelinePassingTime(nTimelineIndex);
    if (HasTime(t) && t >= nTime) return p;
  }
  return nullptr;
}

CLapRow* CResultRow::FindCountedLap(uint16_t nLapNumber) {
  // Lap n is at index n - 1 at the earliest; a lap numbered 0 starts the search at index 0.
  const int nStart = nLapNumber == 0 ? 0 : nLapNumber - 1;
  for (int i = nStart; i < m_laps.GetCount(); ++i) {
    CLapRow* p = m_laps.ElementAt(i);
    if (!p->IsIgnored() && p->Counts() && p->GetLapNumber() == nLapNumber) return p;
  }
  return nullptr;
}

// Finds the latest lap at or before the given leader lap and does not return null. With leader
// laps 1, 2 and 4, asking for 3 gives the lap at 2, 9 gives the last counted lap and 0 falls back
// to the first in the list. The placeholder for an empty list belongs to the row and is reused.
CLapRow* CResultRow::GetAtLeadLap(uint16_t nLeaderLap) {
  const int nCount = m_laps.GetCount();
  if (nCount < 1) {
    if (m_pLog) {
      char szText[160];
      std::snprintf(szText, sizeof szText, "Error: no laps at getatleadlap (%d) in event/run (0x%x/0x%x) for competitor: ",
                    nLeaderLap, m_pRun ? static_cast<unsigned>(m_pRun->GetEventId()) : 0u, GetRunId());
      std::string strText = szText;
      if (m_pCompetitor) strText += m_pCompetitor->GetNumber() + " " + m_pCompetitor->GetFirstName() + " " + m_pCompetitor->GetLastName();
      m_pLog->Log("resultmanager", strText, 100, 0);
    }
    if (!m_pPlaceholderLap) m_pPlaceholderLap = std::make_unique<CLapRow>();
    return m_pPlaceholderLap.get();
  }
  if (m_pLastCountedLap && m_pLastCountedLap->GetLeaderLap() < nLeaderLap) return m_pLastCountedLap;
  if (!m_pLastCountedLap) return m_pOpenLap ? m_pOpenLap : m_laps.ElementAt(nCount - 1);
  // The open lap, last in the list, has no passing yet: the walk starts before it.
  for (int i = nCount - 2; i >= 0; --i) {
    CLapRow* p = m_laps.ElementAt(i);
    if (!p->IsIgnored() && p->GetLeaderLap() <= nLeaderLap) return p;
  }
  return m_laps.ElementAt(0);
}

// A running stint is measured up to nNow and an ended one keeps its duration. An overdue row, or a
// run that is not current, gives no time.
int64_t CResultRow::GetStintTime(int64_t nNow) const {
  if (m_stints.GetCount() == 0 || IsOverdue(nNow) || !(GetRunFlags() & CBaseRun::kFlagCurrent)) return kNoTime;
  const CTrackResult* p = m_stints.ElementAt(m_stints.GetCount() - 1);
  return p->HasEnded() ? p->GetDuration() : TimeDiff(nNow, p->GetStartTime());
}

// Adds the ended stints to the running one: 20 minutes ended and 5 minutes running give 25.
int64_t CResultRow::GetTotalStintTime(int64_t nNow) const {
  if (m_stints.GetCount() == 0 || IsOverdue(nNow) || !(GetRunFlags() & CBaseRun::kFlagCurrent)) return kNoTime;
  int64_t nSum = 0;
  for (const CTrackResult* p : m_stints)
    nSum = TimeSum(nSum, p->HasEnded() ? p->GetDuration() : TimeDiff(nNow, p->GetStartTime()));
  return nSum;
}

// Falls back to the plain total when there is no bunch time or the difference cannot be formed.
int64_t CResultRow::GetBunchTotal() const {
  if (!HasTime(m_nBunchTime)) return m_nTotalTime;
  const int64_t nDiff = TimeDiff(m_nTotalTime, m_nBunchTime);
  return HasTime(nDiff) ? nDiff : m_nTotalTime;
}

// With a total of 120 s at a timed passing at 10:02:00, a passing at 10:02:15 is sent with a
// running total of 135 s. Nothing is built when nobody listens.
void CResultRow::SendPassingResult(const CBasePassing& passing, uint32_t nFlagsInForce) {
  if (!m_pClients || m_pClients->CountClients() == 0) return;
  CResultPassingMessage record;
  record.FillFrom(passing, GetRunId(), nFlagsInForce, m_nTotalTime, m_nLastTimedPassingTime, m_nLapCount, m_nLeaderLap);
  std::unique_ptr<CMessage> pMessage = MakeResultPassingMessage(record);
  m_pClients->SendToClients(*pMessage);
}

// The message holds the lap counts in 16 bits, so values above 65535 would wrap.
void CResultRow::SendSectionResult(const CSectionResult& result) {
  if (!m_pClients || m_pClients->CountClients() == 0) return;
  std::unique_ptr<CMessage> pMessage = MakeSectionMessage(GetRunId(), result, static_cast<uint16_t>(m_nLapCount),
                                                          static_cast<uint16_t>(m_nLeaderLap));
  m_pClients->SendToClients(*pMessage);
}
