/*
 * Applies an edit of one prime's time and ignored state to the modify records collected in edits.
 * The category's record is changed first; when the prime turns ignored, the bonuses that
 * category's competitors hold under its number are cleared as well. Records already in edits are
 * reused, so successive edits build on each other.
 */
#include <vector>

#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/ModifyCompetitor.h"
#include "model/ModuleContainers.h"
#include "results/ResultTable.h"
#include "results/ResultTime.h"

void CResultTable::EditPrime(int32_t nCategoryId, uint8_t nPrimeId, int64_t nTime, bool bIgnored, SPrimeEdits& edits) {
  // -1 is every category, which has no primes (the run's lookup would give its first).
  const CBaseCategory* pHeld = nCategoryId == -1 ? nullptr : FindCategory(nCategoryId);
  if (!pHeld || !pHeld->FindPrime(nPrimeId)) return;
  CModifyCategory*& pRecord = edits.categories[nCategoryId];
  const CBasePrime& now = *(pRecord ? static_cast<const CBaseCategory*>(pRecord) : pHeld)->FindPrime(nPrimeId);
  const bool bWasIgnored = IsPrimeIgnored(now);
  // An nTime of kNoTime keeps the present time, so this call cannot clear one.
  const bool bNewTime = HasTime(nTime) && now.GetFirstValue() != nTime;
  if (!bNewTime && bWasIgnored == bIgnored) return;
  if (!pRecord) pRecord = ModifyCategory(nCategoryId);
  CBasePrime* pPrime = pRecord ? pRecord->FindPrime(nPrimeId) : nullptr;
  if (!pPrime) return;
  pPrime->SetValues(bNewTime ? nTime : pPrime->GetFirstValue(), pPrime->GetSecondValue(),
                    bWasIgnored == bIgnored ? pPrime->GetThirdValue() : bIgnored ? 1u : 0u, pPrime->GetFourthValue());
  // Only the turn from counted to ignored goes on; taking a prime back does not restore bonuses
  // cleared earlier.
  if (!bIgnored || bWasIgnored) return;

  // Prime results are kept per prime number; another category's prime of the same number
  // keeps its own.
  CCompetitorContainer* pContainer = GetModuleCompetitorContainer();
  CBaseCompetitorContainer* pCompetitors = pContainer ? pContainer->GetBaseContainer() : nullptr;
  if (!pCompetitors) return;
  std::vector<const CBaseCompetitor*> held;
  for (const auto& entry : pCompetitors->GetCompetitors())
    if (entry.second->GetCategory() == nCategoryId) held.push_back(entry.second);
  for (const CBaseCompetitor* pCompetitor : held) {
    CModifyCompetitor*& pChange = edits.competitors[pCompetitor->GetId()];
    // A pending record hides the held one, so bonuses an earlier edit changed are judged by their
    // new values.
    const CBaseCompetitor& current = pChange ? *pChange : *pCompetitor;
    if (current.GetBonusTime(nPrimeId) == 0 && current.GetBonusPoints(nPrimeId) == 0.0) continue;
    if (!pChange) pChange = ModifyCompetitor(pCompetitor->GetId());
    if (!pChange) continue;
    if (pChange->GetBonusTime(nPrimeId) != 0) pChange->SetBonusTime(nPrimeId, 0);
    if (pChange->GetBonusPoints(nPrimeId) != 0.0) pChange->SetBonusPoints(nPrimeId, 0.0);
  }
}
