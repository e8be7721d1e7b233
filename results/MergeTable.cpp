/*
 * Computes a merged classification in steps that may each wait for data: the merge's stored
 * categories are removed, those of the sources copied, the source rows read, and the collected
 * rows ranked and stored. Rebuild loads the definition and sets the first step; refresh messages
 * and ticks then call Compute, which runs until a step has to wait. Between calls the current
 * step, the position in the definition and the awaited source id hold the place. Stop drops the
 * collected rows and the subscriptions, so a computation can start again from any step.
 */
#include "results/MergeTable.h"

#include <algorithm>
#include <cstdio>

#include "dataclient/Data.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "foundation/XMLDocument.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "results/MergeDefinition.h"
#include "results/MergeFilter.h"
#include "results/ResultManager.h"
#include "results/ResultRow.h"
#include "results/ResultSettings.h"
#include "results/ResultTable.h"

namespace {

constexpr uint8_t kPriorityInformation = 100;
constexpr uint8_t kPriorityWarning = 30;
constexpr uint32_t kTicksPerSecond = 1000 / CResultManager::kTickMs;

// Holds large counts at 65535; a plain cast would turn 65537 into 1.
uint16_t Clamp16(uint32_t n) { return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n); }

}  // namespace

// The kind 0 lasts only until AddSourceRows or Commit sets the merge's type. The calculation
// writes the filters' description into m_filterOutput, where Commit picks it up.
CMergeTable::CMergeTable(CBaseModule* pModule, CData* pData)
    : CRMMerge(pModule, pData), m_calculation(0, pData, &m_filterOutput) {}

CMergeTable::~CMergeTable() {
  // The flag pairs this with the single attach in Rebuild.
  if (m_bOwnObserverAttached) DetachCategoriesObserver(this);
  m_pDefinition.reset();
  // Looks the held sources up through the data client, which must therefore still exist here.
  ReleaseSourceLists();
  CResultsObserver::LeaveAll(this);
  CMergeRowsObserver::LeaveAll(this);
}

// --- steps -----------------------------------------------------------------------------------

void CMergeTable::SendMergeRefresh(int64_t nValue) {
  // The value is 0 for a plain wake-up, or the id of a run that OnRefresh is to stop observing.
  auto pMessage = std::make_unique<CMessage>(MSG_RESULT_MERGE_REFRESH, CResultManager::kModuleId, 0, 0);
  pMessage->WriteInt(m_nId);
  pMessage->WriteInt64(nValue);
  m_pModule->ThreadSendMessage(std::move(pMessage));
}

void CMergeTable::Rebuild() {
  CRMMerge::Rebuild();
  // Drops what an unfinished computation still holds; its rows and awaited ids would otherwise mix
  // with the new ones.
  Stop();
  m_bRestart = false;
  m_rowChanges.Clear();
  m_calculation.GetSourceIds().clear();
  m_filterOutput.Clear();
  m_categoryNames.clear();

  m_pDefinition = std::make_unique<CXMLDocument>();
  const std::string strText = GetParameters().GetString(mergedef::kXmlKey);
  // EnterElement puts the position inside the root, so that later searches find its children. If
  // any of the three fails, the definition is dropped and the step stays idle, so later refreshes
  // and ticks compute nothing.
  if (!m_pDefinition->LoadString(strText) || !m_pDefinition->FindElement(mergedef::kRootElement) ||
      !m_pDefinition->EnterElement()) {
    m_pDefinition.reset();
    return;
  }

  // The first source's filters decide which categories are copied (the last one of them).
  CXMLDocument copy(*m_pDefinition);
  // Searched on a copy, because finding and entering elements moves the position, and ReadSources
  // later walks the original from its first source.
  if (copy.FindElement(mergedef::kSourceElement) && copy.EnterElement()) {
    while (copy.FindElement(mergedef::kFilterElement)) m_categoryNames = CMergeFilter(&copy, m_pData).GetCategoryNames();
  }

  int32_t nSeconds = kDefaultTimeoutSeconds;
  m_pModule->KernelGetSetting(kTimeoutKey, nSeconds, kDefaultTimeoutSeconds);
  // Held between one second and one day, so a setting of 0 or less still leaves one second before
  // the computation is given up.
  m_nTimeoutTicks = static_cast<uint32_t>(std::clamp(nSeconds, 1, 24 * 3600)) * kTicksPerSecond;

  // The merge's own categories and rows stay loaded from now on, so that the removals below
  // see the stored categories also on the first rebuild after a start.
  if (!m_bOwnObserverAttached) {
    AttachCategoriesObserver(this);
    m_bOwnObserverAttached = true;
  }
  Advance(EStep::kOwnContainers);
  // Commit logs the refreshes since this point as a difference; the counter itself is not reset.
  m_nRefreshesAtRebuild = m_nRefreshes;
  SendMergeRefresh(0);
}

void CMergeTable::OnRefresh(CMessage& message) {
  ++m_nRefreshes;
  const int64_t nRunId = message.GetInt64();
  // A run id here means that OnRows has read that run inside the run's own notification and left
  // the unsubscribing to this message. Compute follows in either case, even for a failed message,
  // since each step tests its own condition.
  if (!message.IsFailed() && nRunId != 0) StopObservingRun(static_cast<uint32_t>(nRunId));
  Compute();
}

void CMergeTable::OnTick() {
  CRMMerge::OnTick();
  // Set by a timeout on an earlier tick. The merge starts over only if its calculation is still
  // asked for; a source that never loads therefore leads to a new attempt, and a new warning,
  // after each timeout.
  if (m_bRestart) {
    m_bRestart = false;
    if (m_nFlags & kFlagCalculate) Rebuild();
    return;
  }
  if (m_eStep == EStep::kIdle) return;
  Compute();
  // Compute runs before the wait is counted, so a step that finishes on this tick is not timed
  // out. Advance and AddSourceRows set the counter back to 0, which makes the limit apply to the
  // time without progress and not to the whole computation.
  if (m_eStep == EStep::kIdle || ++m_nWaitTicks < m_nTimeoutTicks) return;
  char szText[160];
  std::snprintf(szText, sizeof szText, "The merge '%s' [0x%08X] stopped computing: a step waited more than %u s",
                m_strName.c_str(), static_cast<unsigned>(m_nId), m_nTimeoutTicks / kTicksPerSecond);
  m_pModule->Log(kLogLabel, szText, kPriorityWarning, static_cast<uint32_t>(m_nId));
  // Stop leaves the definition and the restart flag alone; the flag makes the next tick rebuild.
  Stop();
  m_bRestart = true;
}

void CMergeTable::Advance(EStep eStep) {
  m_eStep = eStep;
  m_nWaitTicks = 0;
}

void CMergeTable::Stop() {
  m_rows.clear();
  ReleaseSourceLists();
  CResultsObserver::LeaveAll(this);
  CMergeRowsObserver::LeaveAll(this);
  m_nAwaitedRun = 0;
  m_nAwaitedMerge = 0;
  m_nPendingCategories = 0;
  m_eStep = EStep::kIdle;
}

void CMergeTable::Compute() {
  // Without a definition the later steps would dereference null.
  if (!m_pDefinition) m_eStep = EStep::kIdle;
  // A step whose condition holds advances and the loop goes straight on to the next one. A return
  // from a waiting step keeps m_eStep, so the next call tests the same condition again.
  for (;;) {
    switch (m_eStep) {
      case EStep::kIdle:
        return;
      case EStep::kOwnContainers:
        if (!OwnContainersLoaded()) return;
        RemoveOwnCategories();
        Advance(EStep::kRemoving);
        break;
      case EStep::kRemoving:
        // The old categories must be gone before new ones are made, because kCategories compares
        // the container's whole count with the number created. With none stored, the loop passes
        // here at once.
        if (CountOwnCategories() > 0) return;
        HoldSourceLists();
        Advance(EStep::kSourceLists);
        break;
      case EStep::kSourceLists:
        if (!SourceListsLoaded()) return;
        // The source lists are released only after this call, which reads the categories they
        // hold.
        m_nPendingCategories = CreateCategories();
        ReleaseSourceLists();
        if (m_nPendingCategories > 0) {
          m_pData->SendChanges(0);
          Advance(EStep::kCategories);
          return;
        }
        // Sources without categories: nothing to wait for.
        Advance(EStep::kSources);
        break;
      case EStep::kCategories:
        // The container was empty before, so its count equals the number created once all of them
        // have arrived. The rows are read after that, since MatchCategory looks up the new ids
        // there.
        if (CountOwnCategories() != m_nPendingCategories) return;
        Advance(EStep::kSources);
        break;
      case EStep::kSources:
        if (!ReadSources()) return;
        Commit();
        return;
    }
  }
}

// --- categories ------------------------------------------------------------------------------

bool CMergeTable::OwnContainersLoaded() const { return IsFollowed() && GetCategoryContainer() != nullptr; }

int CMergeTable::CountOwnCategories() const {
  const CBaseCategoryContainer* pCategories = GetCategoryContainer();
  // A missing container also counts as 0, which is why kOwnContainers waits for it before
  // kRemoving relies on this count.
  return pCategories ? pCategories->GetCategories().GetCount() : 0;
}

void CMergeTable::RemoveOwnCategories() {
  // The ids are collected first, so that removing does not disturb the walk over the categories.
  std::vector<int32_t> ids;
  for (CBaseCategory* p = GetFirstCategory(); p; p = GetNextCategory()) ids.push_back(p->GetId());
  for (int32_t nId : ids) RemoveCategory(nId);
  if (!ids.empty()) m_pData->SendChanges(0);
}

void CMergeTable::HoldSourceLists() {
  CXMLDocument copy(*m_pDefinition);
  while (copy.FindElement(mergedef::kSourceElement)) {
    const uint32_t nId = mergedef::ReadSourceId(copy.GetAttribute("id"));
    // A source may be listed twice but is held once, so that ReleaseSourceLists detaches exactly
    // what was attached.
    if (std::find(m_heldLists.begin(), m_heldLists.end(), nId) != m_heldLists.end()) continue;
    if (nId & mergedef::kMergeIdBit) {
      CMerge* pMerge = m_pData->FindMerge(static_cast<int32_t>(nId));
      // A source that is not found is not held, so SourceListsLoaded does not wait for it.
      if (!pMerge) continue;
      m_heldLists.push_back(nId);
      pMerge->AttachCategoriesObserver(&m_listHold);
    } else {
      CRun* pRun = m_pData->FindRun(static_cast<int32_t>(nId));
      if (!pRun) continue;
      m_heldLists.push_back(nId);
      pRun->AddCategoriesObserver(&m_listHold);
    }
  }
}

void CMergeTable::ReleaseSourceLists() {
  for (uint32_t nId : m_heldLists) {
    if (nId & mergedef::kMergeIdBit) {
      // Sources are looked up again by id instead of kept as pointers; one deleted meanwhile is
      // not found and needs no detaching.
      if (CMerge* pMerge = m_pData->FindMerge(static_cast<int32_t>(nId))) pMerge->DetachCategoriesObserver(&m_listHold);
    } else if (CRun* pRun = m_pData->FindRun(static_cast<int32_t>(nId))) {
      pRun->RemoveCategoriesObserver(&m_listHold);
    }
  }
  m_heldLists.clear();
}

bool CMergeTable::SourceListsLoaded() {
  for (uint32_t nId : m_heldLists) {
    if (nId & mergedef::kMergeIdBit) {
      const CMerge* pMerge = m_pData->FindMerge(static_cast<int32_t>(nId));
      // A source deleted during the wait counts as loaded, otherwise this step could only end by
      // the timeout.
      if (pMerge && !(pMerge->IsFollowed() && pMerge->GetCategoryContainer())) return false;
    } else {
      const CRun* pRun = m_pData->FindRun(static_cast<int32_t>(nId));
      if (pRun && !pRun->GetCategoryContainer()) return false;
    }
  }
  return true;
}

int CMergeTable::CreateCategories() {
  std::set<std::string> taken;
  int nCreated = 0;
  const auto take = [&](CBaseCategory* pCategory) {
    const std::string strName = pCategory->GetName();
    // The first source with a name supplies the category: sources with A, B and B, C give three. A
    // non-empty m_categoryNames further limits the copy to the names in the filter.
    if (taken.count(strName) || (!m_categoryNames.empty() && !m_categoryNames.count(strName))) return;
    taken.insert(strName);
    // Only categories really created are counted; one too many would keep kCategories waiting
    // until the timeout.
    if (NewCategory(pCategory)) ++nCreated;
  };
  CXMLDocument copy(*m_pDefinition);
  while (copy.FindElement(mergedef::kSourceElement)) {
    const uint32_t nId = mergedef::ReadSourceId(copy.GetAttribute("id"));
    if (nId & mergedef::kMergeIdBit) {
      CMerge* pMerge = m_pData->FindMerge(static_cast<int32_t>(nId));
      if (!pMerge) continue;
      // The walk over the source is finished before take creates anything, so creating cannot
      // disturb it. The branch for runs does the same.
      std::vector<CBaseCategory*> categories;
      for (CBaseCategory* p = pMerge->GetFirstCategory(); p; p = pMerge->GetNextCategory()) categories.push_back(p);
      for (CBaseCategory* p : categories) take(p);
    } else {
      CRun* pRun = m_pData->FindRun(static_cast<int32_t>(nId));
      if (!pRun) continue;
      std::vector<CBaseCategory*> categories;
      for (CBaseCategory* p = pRun->GetFirstCategory(); p; p = pRun->GetNextCategory()) categories.push_back(p);
      for (CBaseCategory* p : categories) take(p);
    }
  }
  return nCreated;
}

void CMergeTable::MatchCategory(CModifyMergeRow& row, const CBaseCategory* pSourceCategory) {
  // A count above 0 also proves that the container exists, which the loop dereferences.
  if (!pSourceCategory || CountOwnCategories() == 0) return;
  const std::string strName = pSourceCategory->GetName();
  for (const auto& entry : GetCategoryContainer()->GetCategories()) {
    // Matched by name, because the merge's copies have ids of their own. Without a match the row's
    // category stays as it is.
    if (entry.second->GetName() != strName) continue;
    row.SetCategory(entry.second->GetId());
    row.SetCategoryText(strName);
  }
}

// --- sources ---------------------------------------------------------------------------------

CResultTable* CMergeTable::FindTable(uint32_t nRunId) const {
  // Null both for a run that is not found and for one that is not a CResultTable.
  return dynamic_cast<CResultTable*>(m_pData->FindRun(static_cast<int32_t>(nRunId)));
}

bool CMergeTable::ReadSources() {
  // An awaited source is finished before the walk goes on. If OnRows has already read the run, the
  // id is 0 and its rows are not read a second time.
  if (m_nAwaitedRun != 0) {
    CResultTable* pTable = FindTable(m_nAwaitedRun);
    if (pTable && CResultsObserver::IsAttachedTo(pTable) && !(pTable->GetFlags() & CBaseRun::kFlagDeleted)) {
      if (pTable->IsLoading()) return false;
      ReadRunRows(*pTable);
      CResultsObserver::Unsubscribe(pTable);
    }
    // A run deleted meanwhile is skipped.
    m_nAwaitedRun = 0;
  }
  if (m_nAwaitedMerge != 0) {
    // AddMergeSource is tried again in full on each call until the merge's rows are there.
    if (AddMergeSource(m_nAwaitedMerge) != 0) return false;
    m_nAwaitedMerge = 0;
  }
  // The document stays on the awaited source's element between calls, because AddSourceRows
  // applies the filters of the current element. Moving it during a wait would filter the rows by
  // another source's rules.
  while (m_pDefinition->FindElement(mergedef::kSourceElement)) {
    const uint32_t nId = mergedef::ReadSourceId(m_pDefinition->GetAttribute("id"));
    // Recorded once per element and before the source is looked up, so skipped sources keep their
    // place in the order too.
    m_calculation.GetSourceIds().push_back(nId);
    if (nId & mergedef::kMergeIdBit) {
      if (AddMergeSource(nId) != 0) {
        m_nAwaitedMerge = nId;
        return false;
      }
    } else if (AddRunSource(nId) != 0) {
      m_nAwaitedRun = nId;
      return false;
    }
  }
  return true;
}

int CMergeTable::AddRunSource(uint32_t nId) {
  CResultTable* pTable = FindTable(nId);
  // A deleted run, and one whose table cannot load (no event or track), are skipped.
  if (!pTable || (pTable->GetFlags() & CBaseRun::kFlagDeleted) || !pTable->GetEvent() || !pTable->GetTrack()) return 0;
  // Observed before the loading test, so that a table still loading can report through OnRows. On
  // 1 it stays observed and the caller records it as awaited.
  CResultsObserver::Attach(pTable);
  if (pTable->IsLoading()) return 1;
  ReadRunRows(*pTable);
  CResultsObserver::Unsubscribe(pTable);
  return 0;
}

void CMergeTable::OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t) {
  // While AddRunSource attaches, the id is not yet recorded, so a notification arriving then is
  // ignored and the rows are read there instead.
  if (nKind != kChangeAll || m_eStep != EStep::kSources || m_nAwaitedRun == 0) return;
  CResultTable* pTable = FindTable(m_nAwaitedRun);
  if (!pTable || static_cast<CResultsSubject*>(pTable) != pSubject) return;
  ReadRunRows(*pTable);
  // The table stays observed until the refresh: leaving it inside its own notification
  // would release it under its feet.
  const uint32_t nRunId = m_nAwaitedRun;
  m_nAwaitedRun = 0;
  SendMergeRefresh(nRunId);
}

void CMergeTable::StopObservingRun(uint32_t nRunId) {
  // A definition can list the same run twice. If it is awaited again by the time the refresh
  // arrives, it must stay observed.
  if (nRunId == m_nAwaitedRun) return;
  CResultTable* pTable = FindTable(nRunId);
  if (pTable && CResultsObserver::IsAttachedTo(pTable)) CResultsObserver::Unsubscribe(pTable);
}

void CMergeTable::ReadRunRows(CResultTable& table) {
  // The run's own type decides, not the merge's: a race counts by its result, any other run by
  // best laps. The same order later supplies the positions.
  const int nOrder = table.GetType() == mergedef::kKindRace ? CResultTable::kOrderResult : CResultTable::kOrderBestLap;
  CResultTable::CRowVector* pOrder = table.GetSortedRows(nOrder);
  MergeRowList rows;
  if (pOrder) {
    for (CResultRow* pResult : *pOrder) {
      const CBaseCompetitor* pCompetitor = pResult->GetCompetitor();
      // Skipped rows do not renumber the others: if the second competitor is hidden, the positions
      // read are 1, 3, 4.
      if (!pCompetitor || pCompetitor->IsHidden()) continue;
      auto pRow = std::make_unique<CModifyMergeRow>();
      pRow->CopyIdentity(*pCompetitor);
      MatchCategory(*pRow, table.FindCategory(pCompetitor->GetCategory()));
      MakeRunCell(*pRow, static_cast<uint32_t>(table.GetId()), nOrder, *pResult);
      rows.push_back(std::move(pRow));
    }
  }
  AddSourceRows(rows);
}

void CMergeTable::MakeRunCell(CModifyMergeRow& row, uint32_t nRunId, int nOrder, const CResultRow& result) {
  const CBaseCompetitor& competitor = *result.GetCompetitor();
  CModifyMergeCell& cell = *row.NewCell();
  cell.SetId(static_cast<int32_t>(nRunId));
  cell.SetCompetitorId(competitor.GetId());
  cell.SetPosition(result.GetPosition(nOrder));
  row.SetPosition(result.GetPosition(nOrder));
  cell.SetTime1(result.GetAdjustedBestLapTime());
  cell.SetCount1(Clamp16(result.GetBestLapNumber()));
  cell.SetValue1(result.GetBestLapSpeed());
  cell.SetTime2(result.GetSecondBestLapTime());
  cell.SetCount2(Clamp16(result.GetSecondBestLapNumber()));
  cell.SetValue2(result.GetSecondBestLapSpeed());
  cell.SetLaps(Clamp16(result.GetLapCount()));
  // With bunch finish on, the laps time is the bunch total. The raw time below is the plain total
  // time in either case, and without truncation.
  const int64_t nTotal = GetEnableBunchFinish() ? result.GetBunchTotal() : result.GetTotalTime();
  cell.SetLapsTime(TruncateTime(static_cast<uint8_t>(GetResultTruncation()), nTotal));
  cell.SetRawTime(result.GetTotalTime());
  cell.SetPoints(competitor.GetTotalPoints());
  const char* pszText = nullptr;
  // Only practice and race merges carry a status text; in other merges it stays empty. Statuses 2
  // and 5 share one label.
  if (GetType() == mergedef::kKindPractice || GetType() == mergedef::kKindRace) {
    switch (competitor.GetStatus()) {
      case 2:
      case 5:
        pszText = "lgcycleLabel_DQ";
        break;
      case 4:
        pszText = "lgLabel_DNS";
        break;
      case 3:
        pszText = "lgLabel_DNF";
        break;
      default:
        break;
    }
  }
  cell.SetStatusText(pszText ? CLanguages::GetInstance().TranslateUnformatted(pszText) : std::string());
  // Copied once the cell is complete. A competitor with a single result keeps this copy as its
  // summary, since Aggregate handles only rows with two results or more.
  CMergeCalculation::CopyMergeCell(row.GetTotalChangeCell(), cell);
}

int CMergeTable::AddMergeSource(uint32_t nId) {
  CMerge* pSource = m_pData->FindMerge(static_cast<int32_t>(nId));
  if (!pSource) return 0;
  CMergeRowsObserver::Attach(pSource);
  // Its rows load by a waited request; one that timed out is tried again on the tick.
  if (!pSource->IsFollowed()) return 1;
  const CObjectVector<CBaseMergeRow>& sourceRows = pSource->GetRowVector();
  const int nCount = sourceRows.GetCount();
  // Judged by the first and last row alone: totals of 25 and 0 count as having points, 0 and 0 do
  // not. The count is tested first, so an empty source is never indexed.
  const bool bNoPoints = nCount < 2 || (sourceRows.ElementAt(0)->GetTotalPoints() == 0.0 &&
                                        sourceRows.ElementAt(nCount - 1)->GetTotalPoints() == 0.0);
  MergeRowList rows;
  for (const CBaseMergeRow* pSourceRow : sourceRows) {
    auto pRow = std::make_unique<CModifyMergeRow>();
    // The qualified call copies just the competitor part of the source row; the results and the
    // summary are filled below.
    pRow->CBaseCompetitor::operator=(*pSourceRow);
    CModifyMergeCell& cell = *pRow->NewCell();
    // The assignment leaves the raw total time out: it stays no time.
    cell = pSourceRow->GetTotalCell();
    // When the source has points, the row's total replaces the points of its total cell.
    cell.SetPoints(bNoPoints ? cell.GetPoints() : pSourceRow->GetTotalPoints());
    cell.SetValue3(0.0);
    // The result now belongs to this merge as a source; the countback finds a result's place in
    // the source order by this id.
    cell.SetId(static_cast<int32_t>(nId));
    CMergeCalculation::CopyMergeCell(pRow->GetTotalChangeCell(), cell);
    MatchCategory(*pRow, pSource->FindCategory(pSourceRow->GetCategory()));
    pRow->SetPosition(pSourceRow->GetPosition());
    rows.push_back(std::move(pRow));
  }
  AddSourceRows(rows);
  CMergeRowsObserver::Unsubscribe(pSource);
  return 0;
}

void CMergeTable::AddSourceRows(MergeRowList& rows) {
  // A source read is progress: the limit counts from here again.
  m_nWaitTicks = 0;
  m_calculation.SetKind(GetType());
  // Filters this source's rows before they join the others, so positions and the first row are
  // those of this source alone.
  m_calculation.ApplyFilters(*m_pDefinition, rows);
  for (auto& pRow : rows) m_rows.push_back(std::move(pRow));
}

// --- commit ----------------------------------------------------------------------------------

void CMergeTable::Commit() {
  // Set again because a definition without readable sources never reaches AddSourceRows.
  m_calculation.SetKind(GetType());
  m_calculation.Collect(*m_pDefinition, m_rows);
  CModifyMerge* pRecord = m_pData->ModifyMerge(*this);
  // Clearing kFlagCalculate marks the request as served, and OnTick restarts a merge only while
  // that flag is set.
  pRecord->SetFlags(static_cast<uint8_t>((pRecord->GetFlags() & ~kFlagCalculate) | kFlagCalculated));
  const std::vector<uint32_t>& ids = m_calculation.GetSourceIds();
  pRecord->SetSources(std::vector<int32_t>(ids.begin(), ids.end()));
  // Written only when a filter set a description in this computation; otherwise this parameter of
  // the record is not touched.
  if (m_filterOutput.Contains(mergedef::kNotQualifiedKey))
    pRecord->GetParameters().Set(mergedef::kNotQualifiedKey, m_filterOutput.GetString(mergedef::kNotQualifiedKey));
  // Built before the rows are handed over, because it reports their number.
  char szText[192];
  std::snprintf(szText, sizeof szText, "The merge '%s' [0x%08X] is computed: %u rows from %u sources after %u refreshes",
                m_strName.c_str(), static_cast<unsigned>(m_nId), static_cast<unsigned>(m_rows.size()),
                static_cast<unsigned>(ids.size()), m_nRefreshes - m_nRefreshesAtRebuild);
  // The rows of an earlier computation go: they are still stored when the calculation was
  // asked for without clearing 0x04, and would double the classification.
  std::vector<int32_t> oldRows;
  // The ids are collected first, so that removing rows does not disturb the walk over them.
  for (const CBaseMergeRow* pRow : GetRowVector()) oldRows.push_back(pRow->GetRowId());
  for (int32_t nRowId : oldRows) RemoveRow(nRowId);
  // Ownership passes to the change list; m_rows is left with null pointers, which the clear
  // removes.
  for (auto& pRow : m_rows) m_rowChanges.AdoptNew(std::move(pRow));
  m_rows.clear();
  // Idle before the changes are sent, so a call of Compute from then on finds nothing to do.
  m_eStep = EStep::kIdle;
  m_pData->SendChanges(0);
  m_pModule->Log(kLogLabel, szText, kPriorityInformation, static_cast<uint32_t>(m_nId));
}
