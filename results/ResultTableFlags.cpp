#include <algorithm>
#include <optional>
#include <vector>

#include "dataclient/Data.h"
#include "foundation/TimeText.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/ModifyCompetitor.h"
#include "model/ModuleContainers.h"
#include "model/SubjectLinks.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"

namespace {

// A start is announced while it lies less than this far back; its rows blink for half of it.
constexpr int64_t kStartWindow = 10 * kOneSecond;
constexpr int64_t kStartBlink = 5 * kOneSecond;
// An automatic finish flag stands just before the leader's finishing passing.
constexpr int64_t kFinishFlagLead = 1000;
// Time-trial starts are passings of the timeline a decoder reports by default: on a track that
// times with it, the start opens the rider's first lap at its start time.
constexpr int32_t kTimeTrialTimeline = 257;
constexpr uint8_t kFinishFlagBits = CLapRow::kSpecialFinish << 3;
constexpr uint8_t kStartFlagBits = CLapRow::kFlagStateStarted;
// A flag's state and special flag in its calculated bits.
constexpr uint8_t kFlagBitsMask = 0x3F;
constexpr uint8_t kPitBit = 0x08;
constexpr uint8_t kLogPriority = 100;

// start <= now < start + span; false when the end would not fit.
bool Within(int64_t nNow, int64_t nStart, int64_t nSpan) {
  const int64_t nEnd = TimeSum(nStart, nSpan);
  return HasTime(nStart) && HasTime(nEnd) && nStart <= nNow && nNow < nEnd;
}

bool FinishesByTime(uint8_t nMethod) {
  return nMethod == CBaseCategory::kFinishTime || nMethod == CBaseCategory::kFinishTimeAndLaps ||
         nMethod == CBaseCategory::kFinishTimeOrLaps;
}

bool FinishesByLaps(uint8_t nMethod) {
  return nMethod == CBaseCategory::kFinishLaps || nMethod == CBaseCategory::kFinishTimeOrLaps;
}

}  // namespace

bool CResultTable::IsPrimeIgnored(const CBasePrime& prime) { return prime.GetThirdValue() != 0; }

namespace {

// The run's categories, taken apart from the container's cursor: committing changes may
// touch the container while the caller walks the list.
std::vector<CBaseCategory*> CategoriesOf(CRun& run) {
  std::vector<CBaseCategory*> categories;
  CCategoryContainer* pContainer = run.GetModuleCategoryContainer();
  if (CBaseCategoryContainer* pBase = pContainer ? pContainer->GetBaseContainer() : nullptr)
    for (const auto& entry : pBase->GetCategories()) categories.push_back(entry.second);
  return categories;
}

}  // namespace

void CResultTable::CheckTimedEvents() {
  if (!(GetFlags() & kRunRunning)) return;
  if (!(GetFlags() & kRunNoAutoFinish)) CheckAutoFinish();
  if (GetType() == kTypeHandicap) CheckHandicapStarts();
  if (GetType() == kTypeTimeTrial) CheckTimeTrialStarts();
}

// --- primes --------------------------------------------------------------------------------

void CResultTable::OnCategoriesChanged(int64_t nTag) {
  if (!m_bStarted) return;
  for (CBaseCategory* pCategory : CategoriesOf(*this)) {
    for (const auto& entry : pCategory->GetPrimes()) {
      const CBasePrime* pPrime = entry.second;
      const bool bIgnored = IsPrimeIgnored(*pPrime);
      // Only flag laps carry a prime byte that means something; a competitor's lap has 255,
      // which a prime numbered 255 must not claim.
      for (int i = m_allLaps.GetCount() - 1; i >= 0; --i) {
        CLapRow* pLap = m_allLaps.ElementAt(i);
        if (pLap->GetKind() != CLapRow::kKindFlag || pLap->GetPrimeId() != static_cast<uint8_t>(pPrime->GetId()) ||
            pPrime->GetId() < 0 || pPrime->GetId() > 0xFF || pLap->GetCategoryId() != pCategory->GetId())
          continue;
        CModifyPassing* pPassing = ModifyPassing(pLap->GetPassingId());
        if (!pPassing) continue;
        pPassing->SetBits(static_cast<uint8_t>((pPassing->GetBits() & ~1u) | (bIgnored ? 1u : 0u)));
        pPassing->SetCalculatedBits(static_cast<uint8_t>(pLap->GetFlags() >> 16 & 0x3F));
        pPassing->SetPrimeCategoryId(pLap->GetCategoryId());
        pPassing->SetPrimeId(pLap->GetPrimeId());
        CommitChanges(nTag);
        pLap->SetIgnored(bIgnored);
        CObjectVector<CLapRow> changed;
        changed.Add(pLap);
        SendLaps(kLapsModified, changed);
      }
    }
  }
}

// --- automatic finish ------------------------------------------------------------------------

void CResultTable::CheckAutoFinish() {
  CheckFinishByTime();
  CheckFinishByLaps();
}

void CResultTable::CheckFinishByTime() {
  for (CBaseCategory* pCategory : CategoriesOf(*this)) {
    const int32_t nId = pCategory->GetId();
    const uint8_t nMethod = pCategory->GetFinishMethod();
    if (!FinishesByTime(nMethod)) continue;
    int64_t nNow = kNoTime, nOut = kNoTime;
    const int64_t nElapsed = GetElapsedTime(&nNow, nId);
    const int64_t nRemaining = GetRemainingTime(pCategory, nElapsed, &nOut);
    if (!HasTime(nRemaining) || nRemaining > 0) continue;
    if (IsRace()) {
      // The race ends with the leader's next lap: the category finishes by laps from now on.
      // Once: the change is asked for a single time until a full recalculation.
      if (m_finishByTimeMarkers[nId]) continue;
      const CRowVector* pRows = m_categoryResultRows.Lookup(nId);
      if (!pRows || pRows->GetCount() == 0) continue;
      const CLapRow* pLast = pRows->ElementAt(0)->GetLastCountedLap();
      if (!pLast) continue;
      int64_t nDistance = static_cast<int64_t>(pLast->GetLapNumber()) + 1;
      if (nMethod == CBaseCategory::kFinishTimeAndLaps && pCategory->GetRaceDistance() != CBaseCategory::kNoDistance)
        nDistance += pCategory->GetRaceDistance();
      nDistance = std::min<int64_t>(nDistance, CBaseCategory::kNoDistance - 1);
      CModifyCategory* pChange = ModifyCategory(nId);
      if (!pChange) continue;
      pChange->SetFinishMethod(CBaseCategory::kFinishLaps, GetType());
      pChange->SetRaceDistance(static_cast<uint16_t>(nDistance), GetType());
      m_finishByTimeMarkers[nId] = 1;
      CommitChanges(kNoTag);
      continue;
    }
    for (int i = m_allLaps.GetCount() - 1; i >= 0; --i) {
      const CLapRow* pLap = m_allLaps.ElementAt(i);
      if (pLap->GetCategoryId() != nId || !HasTime(pLap->GetElapsedTime())) continue;
      const int64_t nFinish =
          TimeDiff(TimeSum(pLap->GetPassingTime(), pCategory->GetRaceTime()), pLap->GetElapsedTime());
      if (HasTime(nFinish)) AddAutoFinishFlag(nFinish, nId);
      break;
    }
  }
}

void CResultTable::CheckFinishByLaps() {
  // Where riders start one by one, the first to complete the distance finishes nobody else:
  // each finishes at its own distance.
  if (!IsRace() || GetType() == kTypeTimeTrial || (GetFlags() & kRunStaggered)) return;
  for (CBaseCategory* pCategory : CategoriesOf(*this)) {
    if (!FinishesByLaps(pCategory->GetFinishMethod()) || GetCategoryLapOffset(pCategory) != 0) continue;
    const CRowVector* pRows = m_categoryResultRows.Lookup(pCategory->GetId());
    if (!pRows || pRows->GetCount() == 0) continue;
    const int64_t nTime = TimeDiff(pRows->ElementAt(0)->GetLastTimedPassingTime(), kFinishFlagLead);
    if (HasTime(nTime)) AddAutoFinishFlag(nTime, pCategory->GetId());
  }
}

void CResultTable::AddAutoFinishFlag(int64_t nTime, int32_t nCategoryId) {
  if (m_autoFinishMarkers[nCategoryId] == 1) return;
  char sz[96];
  std::snprintf(sz, sizeof sz, "Adding a flag (0x%02X, 0x%02X) to the current run (auto finish)", 0u, 2u);
  Log("addflagauto", sz, kLogPriority);
  CModifyPassing* pPassing = NewPassing();
  if (!pPassing) return;
  pPassing->SetBits(static_cast<uint8_t>(CLapRow::kKindFlag << 2));
  pPassing->SetTime(nTime);
  pPassing->SetCalculatedBits(kFinishFlagBits);
  pPassing->SetDecoderPassingId(m_nId);
  pPassing->SetPrimeCategoryId(nCategoryId);
  pPassing->SetTransponder(-1);
  m_autoFinishMarkers[nCategoryId] = 1;
  m_autoFinishesAsked.insert(nCategoryId);
  CommitChanges(kNoTag);
}

// --- handicap starts ---------------------------------------------------------------------------

void CResultTable::CheckHandicapStarts() {
  const int64_t nNow = Now();
  // Signed seconds: the run's date less the zone's shift, then each category's offset.
  const int64_t nBase = static_cast<int64_t>(GetDateTime()) - GetTimeZoneBiasSeconds();
  bool bAny = false;
  for (CBaseCategory* pCategory : CategoriesOf(*this)) {
    const int64_t nSeconds = nBase + pCategory->GetStartTimeOffset();
    int64_t nStart;
    if (__builtin_mul_overflow(nSeconds, kOneSecond, &nStart) || !HasTime(nStart)) continue;
    if (!Within(nNow, nStart, kStartWindow)) continue;
    if (!m_handicapMarkers[pCategory->GetId()] && HasStoredStartFlag(pCategory->GetId(), nStart))
      m_handicapMarkers[pCategory->GetId()] = 1;
    AddHandicapStartFlag(nStart, pCategory->GetId());
    if (!Within(nNow, nStart, kStartBlink)) continue;
    for (const auto& entry : m_rows) {
      const CBaseCompetitor* pCompetitor = entry.second->GetCompetitor();
      if (pCompetitor && pCompetitor->GetCategory() == pCategory->GetId()) {
        MarkChanged(entry.second);
        bAny = true;
      }
    }
  }
  if (bAny) NotifyRows(kChangeModified);
}

void CResultTable::AddHandicapStartFlag(int64_t nTime, int32_t nCategoryId) {
  if (m_handicapMarkers[nCategoryId]) return;
  char sz[96];
  std::snprintf(sz, sizeof sz, "Adding a flag (0x%02X, 0x%02X) to the current run (handicap)", 1u, 0u);
  Log("addhandicap", sz, kLogPriority);
  CModifyPassing* pPassing = NewPassing();
  if (!pPassing) return;
  pPassing->SetBits(static_cast<uint8_t>(CLapRow::kKindFlag << 2));
  pPassing->SetTime(nTime);
  pPassing->SetCalculatedBits(kStartFlagBits);
  pPassing->SetDecoderPassingId(m_nId);
  pPassing->SetPrimeCategoryId(nCategoryId);
  pPassing->SetTransponder(-1);
  m_handicapMarkers[nCategoryId] = 1;
  CommitChanges(kNoTag);
}

// --- time-trial starts -------------------------------------------------------------------------

void CResultTable::CheckTimeTrialStarts() {
  const int64_t nNow = Now();
  bool bAny = false;
  // The start passings the run holds, read once a tick and only when a row may need one.
  std::optional<SStoredStarts> stored;
  // The order may be read while passings are committed; walk a copy.
  const std::vector<CResultRow*> rows(m_resultOrder.begin(), m_resultOrder.end());
  for (CResultRow* pRow : rows) {
    // A row whose competitor is gone has no start time, transponder or category to read.
    const CBaseCompetitor* pCompetitor = pRow->GetCompetitor();
    if (!pCompetitor) continue;
    const int64_t nStart = pCompetitor->GetStartTime(this);
    if (!HasTime(nStart)) continue;
    if (!pRow->IsTimeTrialStartAdded() && Within(nNow, nStart, kStartWindow)) {
      // The row's mark goes with the row (a reopened view, a restart) and with a recalculation
      // before its first lap: the run's own passings say whether the rider has its start, and
      // the starts asked for say it while the Data Manager's answer is on its way.
      const int32_t nId = pCompetitor->GetId();
      const uint32_t nTransponder = pCompetitor->GetTransponder(0);
      if (!stored) stored = ReadStoredStarts();
      const bool bHeld = stored->competitors.count(nId) || (nTransponder != 0 && stored->transponders.count(nTransponder));
      if (!bHeld && !m_timeTrialStartsAsked.count(nId) &&
          AddTimeTrialStart(nStart, nTransponder, pCompetitor->GetCategory()))
        m_timeTrialStartsAsked.insert(nId);
      pRow->SetTimeTrialStartAdded(true);
    }
    if (Within(nNow, nStart, kStartBlink)) {
      MarkChanged(pRow);
      bAny = true;
    }
  }
  if (bAny) NotifyRows(kChangeModified);
}

CResultTable::SStoredStarts CResultTable::ReadStoredStarts() {
  SStoredStarts starts;
  CObjectVector<CBasePassing> passings;
  if (ArePassingsLoaded()) FindPassings(passings, -1);
  for (const CBasePassing* p : passings) {
    if (p->GetKind() != CLapRow::kKindTimeTrialStart) continue;
    if (p->GetCompetitorId() != -1) starts.competitors.insert(p->GetCompetitorId());
    if (p->GetTransponder() != -1) starts.transponders.insert(p->GetTransponderNumber());
  }
  return starts;
}

bool CResultTable::HasStoredStartFlag(int32_t nCategoryId, int64_t nStart) {
  CObjectVector<CBasePassing> passings;
  if (ArePassingsLoaded()) FindPassings(passings, -1);
  // A start flag of the category within the start's window either side: the one added at the
  // start, also when an operator moved it a little since.
  const int64_t nFrom = TimeDiff(nStart, kStartWindow);
  const int64_t nTo = TimeSum(nStart, kStartWindow);
  if (!HasTime(nFrom) || !HasTime(nTo)) return false;
  for (const CBasePassing* p : passings) {
    const int64_t nTime = p->GetTimeOfDay();
    if (p->GetKind() == CLapRow::kKindFlag && p->GetPrimeCategoryId() == nCategoryId &&
        (p->GetCalculatedBits() & kFlagBitsMask) == kStartFlagBits && nTime >= nFrom && nTime <= nTo)
      return true;
  }
  return false;
}

int CResultTable::AddTimeTrialStart(int64_t nTime, uint32_t nTransponder, int32_t nCategoryId) {
  if (nTransponder == 0) {
    Log("addtimetrial", "Cannot add time trial passing for a competitor without a transponder", kLogPriority);
    return 0;
  }
  Log("addtimetrial", "Adding a time trial passing", kLogPriority);
  CModifyPassing* pPassing = NewPassing();
  if (!pPassing) return 0;
  pPassing->SetTime(nTime);
  pPassing->SetBits(static_cast<uint8_t>(CLapRow::kKindTimeTrialStart << 2));
  pPassing->SetPrimeCategoryId(nCategoryId);
  pPassing->SetTransponder(static_cast<int32_t>(nTransponder));
  pPassing->SetCalculatedBits(static_cast<uint8_t>(pPassing->GetCalculatedBits() & ~kPitBit));
  pPassing->SetDecoderPassingId(m_nId);
  pPassing->SetTimelineId(kTimeTrialTimeline);
  CommitChanges(kNoTag);
  return 1;
}
