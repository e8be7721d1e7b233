/*
 * Keeps two competitor tables in step with the model: one for a single event or run, and one that
 * joins a run with its event by registration. Generate resolves the owner from the id, adds the
 * columns, attaches to the owner's subjects and discards the changes noted so far. From then on
 * notifications refill, add or drop rows, note them in m_changes and end by sending them. Rows
 * hold plain pointers to competitors that go with their owner, so both views empty themselves as
 * soon as an owner is going.
 */
#include "views/CompetitorViews.h"

#include <algorithm>
#include <vector>

#include "dataclient/Data.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTxTranslation.h"
#include "views/CompetitorFilter.h"
#include "views/ViewData.h"

namespace {

// The event bit is tested before the run bit wherever this code tells the two apart, so an id with
// both bits set is taken as an event.
constexpr uint32_t kEventBit = 0x80000000;
constexpr uint32_t kRunBit = 0x40000000;
// The event id that asks for the short competitor block.
constexpr uint32_t kShortBlockId = 0x80000000;
// Passed in the argument where driver result rows pass a driver index, and where they too pass 255
// when there is no driver.
constexpr uint8_t kItself = 255;
// The longest owner name the owner cell shows; a longer one is left empty.
constexpr size_t kMaxOwnerName = 127;

// Keeps the bits of the id: -1 becomes 0xFFFFFFFF, and the cast back in OnCompetitorsChanged gives
// -1 again.
uint32_t Key(int32_t nId) { return static_cast<uint32_t>(nId); }

}  // namespace

// --- competitors of an event or run ----------------------------------------------------------

CCompetitorView::~CCompetitorView() {
  // The categories go first: only the competitors' departure tells the owner, which releases
  // its containers when nothing follows them any more.
  CCategoriesObserver::LeaveAll(this);
  CCompetitorsObserver::LeaveAll(this);
}

void CCompetitorView::Generate() {
  if (!m_pData || !m_Parameters.Get("UniqueID", m_nObjectId)) return;
  CCompetitorsSubject* pCompetitors = nullptr;
  CCategoriesSubject* pCategories = nullptr;
  if (m_nObjectId & kEventBit) {
    // An unknown id leaves the view without columns, rows or subscriptions, and Container() keeps
    // returning null.
    if (!(m_pEvent = m_pData->FindEvent(m_nObjectId))) return;
    pCompetitors = m_pEvent;
    pCategories = m_pEvent;
  } else if (m_nObjectId & kRunBit) {
    if (!(m_pRun = m_pData->FindRun(m_nObjectId))) return;
    pCompetitors = m_pRun;
    pCategories = m_pRun;
  } else {
    return;
  }
  // The options first: following the competitors tells loaded ones at once.
  m_bFilter = ReadCompetitorFilter(m_Parameters, m_filterIds);
  m_nCategoryFilter = -1;
  uint32_t nCategory = 0;
  // The option is read unsigned and stored signed, so 0xFFFFFFFF becomes -1, which PassesFilter
  // takes as no category filter.
  if (m_Parameters.Get("CategoryFilter", nCategory)) m_nCategoryFilter = static_cast<int32_t>(nCategory);
  // The columns before any row: they fix the user fields the rows write.
  AddCompetitorColumns(m_nObjectId != kShortBlockId);
  CCompetitorsObserver::Attach(pCompetitors);
  CCategoriesObserver::Attach(pCategories);
  if (CData* pClient = m_pData->GetDataClient()) CTxTranslationsObserver::Attach(pClient);
  if (CBaseCompetitorContainer* pContainer = Container()) {
    for (const auto& entry : pContainer->GetCompetitors()) {
      // Attaching may already have told loaded competitors and built their rows; FindRow skips
      // those, so that no key is added twice.
      if (!PassesFilter(entry.second) || FindRow(Key(entry.second->GetId()))) continue;
      auto* pRow = new CCompetitorViewRow(Key(entry.second->GetId()), entry.second, m_nObjectId, GetCompetitorFieldCount());
      pRow->Fill(m_pData);
      AddRow(pRow);
    }
  }
  // The first rows reach each console whole, with its subscription.
  m_changes.Discard();
}

// Null until Generate has found an owner and again after ForgetOwner, which is how the handlers
// know that there is no model data left to read.
CBaseCompetitorContainer* CCompetitorView::Container() const {
  if (m_pEvent) return m_pEvent->GetCompetitorContainer();
  if (m_pRun) return m_pRun->GetCompetitorContainer();
  return nullptr;
}

// Both options must agree: with the ids 5 and 7 and category 2, competitor 7 is left out while it
// is in category 3.
bool CCompetitorView::PassesFilter(const CBaseCompetitor* pCompetitor) const {
  if (!PassesCompetitorFilter(m_bFilter, m_filterIds, pCompetitor->GetId())) return false;
  return m_nCategoryFilter == -1 || pCompetitor->GetCategory() == m_nCategoryFilter;
}

// Compares whether the competitor has a row with whether it passes now: both means a refill, only
// the row a removal, only the pass a new row, and neither nothing. Changes are just noted here;
// the caller sends them once it has applied its whole list.
void CCompetitorView::Apply(CBaseCompetitor* pCompetitor) {
  const bool bPasses = PassesFilter(pCompetitor);
  auto* pRow = static_cast<CCompetitorViewRow*>(FindRow(Key(pCompetitor->GetId())));
  if (pRow && bPasses) {
    // The pointer is renewed before the refill, so the row reads the object handed in even if
    // another one held this id before.
    pRow->m_pCompetitor = pCompetitor;
    pRow->Fill(m_pData);
    m_changes.Modified(pRow);
  } else if (pRow) {
    m_changes.Removed(pRow);
  } else if (bPasses) {
    pRow = new CCompetitorViewRow(Key(pCompetitor->GetId()), pCompetitor, m_nObjectId, GetCompetitorFieldCount());
    AddRow(pRow);
    pRow->Fill(m_pData);
    m_changes.Added(pRow);
  }
}

void CCompetitorView::OnCompetitorsChanged(int32_t nKind) {
  CBaseCompetitorContainer* pContainer = Container();
  if (!pContainer || nKind < kChangeAll || nKind > kChangeRemoved) return;
  if (nKind == kChangeRemoved) {
    for (CBaseCompetitor* p : pContainer->GetRemoved()) m_changes.Removed(FindRow(Key(p->GetId())));
  } else if (nKind == kChangeAll) {
    // The whole set: rows of competitors the owner no longer has go too.
    std::vector<CBaseViewRow*> rows(m_Rows.begin(), m_Rows.end());
    // The loop runs over a copy, so it does not depend on what Removed does to m_Rows.
    for (CBaseViewRow* pRow : rows)
      if (!pContainer->Find(static_cast<int32_t>(pRow->m_nKey))) m_changes.Removed(pRow);
    for (const auto& entry : pContainer->GetCompetitors()) Apply(entry.second);
    m_changes.Send(kChangeAll);
    return;
  } else {
    for (CBaseCompetitor* p : pContainer->GetTouched()) Apply(p);
  }
  m_changes.SendInOrder({kChangeAdded, kChangeModified, kChangeRemoved});
}

// Goes through the owner's competitors and from there to their rows, so a carrier that the filter
// keeps out is passed over.
void CCompetitorView::OnTxTranslationsChanged(const CBaseTxTranslation* pTranslation) {
  CBaseCompetitorContainer* pContainer = Container();
  if (!pContainer) return;
  for (const auto& entry : pContainer->GetCompetitors()) {
    const CBaseCompetitor& competitor = *entry.second;
    bool bCarries = !pTranslation;  // translations reloaded: every row
    for (int i = 0; !bCarries && i < competitor.GetTransponderCount(); ++i)
      bCarries = competitor.GetTransponder(i) == Key(pTranslation->GetId());
    if (!bCarries) continue;
    if (CBaseViewRow* pRow = FindRow(Key(competitor.GetId()))) {
      pRow->Fill(m_pData);
      m_changes.Modified(pRow);
    }
  }
  m_changes.Send(kChangeModified);
}

// Only cells are refilled. Which competitors pass stays as it was, because the filter compares the
// category id held by the competitor, not the category itself.
void CCompetitorView::OnCategoriesChanged() {
  std::vector<CBaseViewRow*> rows(m_Rows.begin(), m_Rows.end());
  // Sorted by key, so that the changes are noted in an order independent of how m_Rows stands.
  std::sort(rows.begin(), rows.end(), [](const CBaseViewRow* a, const CBaseViewRow* b) { return a->m_nKey < b->m_nKey; });
  for (CBaseViewRow* pRow : rows) {
    pRow->Fill(m_pData);
    m_changes.Modified(pRow);
  }
  m_changes.Send(kChangeModified);
}

// Reached from the competitors' and from the categories' subject. The second call finds both
// pointers null and returns, so the emptied set is sent once.
void CCompetitorView::ForgetOwner() {
  // The owner is going and its competitors with it: no row may keep one.
  if (!m_pEvent && !m_pRun) return;
  m_pEvent = nullptr;
  m_pRun = nullptr;
  DeleteAllRows();
  m_changes.Send(kChangeAll);
}

void CCompetitorViewRow::Fill(CViewData* pData) {
  Clear();
  // The test for the full block repeats the one Generate made for the columns; if they differed,
  // cells would land under the wrong headers.
  AddCompetitorCells(pData, m_pCompetitor, m_nOwnerId, m_nOwnerId != kShortBlockId, kItself, 0, false, 0, m_nFieldCount);
}

// --- a run's and its event's competitors together --------------------------------------------

void CCombinedCompetitorView::Generate() {
  if (!m_pData || !m_Parameters.Get("UniqueID", m_nObjectId) || !(m_nObjectId & kRunBit)) return;
  m_pRun = m_pData->FindRun(m_nObjectId);
  m_pEvent = m_pRun ? m_pRun->GetEvent() : nullptr;
  if (!m_pRun || !m_pEvent) {
    // A run without an event is treated like an unknown run: with both pointers null, Rebuild does
    // nothing.
    m_pRun = nullptr;
    m_pEvent = nullptr;
    return;
  }
  // An id that gets here has the run bit set and cannot equal kShortBlockId, so the columns are
  // those of the full block, as the row's Fill assumes.
  AddCompetitorColumns(m_nObjectId != kShortBlockId);
  AddColumn(kCellDWord, "lgHeader_Run_or_Group", 100, 0, true, false);
  AddColumn(kCellDWord, "lgHeader_CompetitorID", 100, 0, false, false);
  // Loaded competitors are told at once, which builds the rows.
  CCompetitorsObserver::Attach(m_pRun);
  // Both owners are set before the first Attach, since a notification during it makes Rebuild pair
  // both containers at once.
  CCompetitorsObserver::Attach(m_pEvent);
  m_changes.Discard();
}

// Finds or makes the row for each competitor of one owner, points it at that competitor and
// strikes its key from left. What remains in left after both owners are paired has no competitor
// any more.
void CCombinedCompetitorView::Pair(CBaseCompetitorContainer* pContainer, uint32_t nOwnerId,
                                   std::map<RowKey, CBaseViewRow*>& left) {
  if (!pContainer) return;
  for (const auto& entry : pContainer->GetCompetitors()) {
    CBaseCompetitor* pCompetitor = entry.second;
    const std::string strRegistration = pCompetitor->GetRegistration();
    // Registration "A1" gives ("A1", 0, 0) for either owner, so the two meet in one row. Without
    // one, competitor 12 of the run and competitor 12 of the event differ in the owner id and stay
    // apart.
    const RowKey key = strRegistration.empty() ? RowKey("", nOwnerId, pCompetitor->GetId()) : RowKey(strRegistration, 0, 0);
    auto it = m_rowsByRegistration.find(key);
    auto* pRow = static_cast<CCombinedCompetitorViewRow*>(it == m_rowsByRegistration.end() ? nullptr : it->second);
    if (!pRow) {
      pRow = new CCombinedCompetitorViewRow(m_nNextKey++, pCompetitor, nOwnerId, GetCompetitorFieldCount());
      AddRow(pRow);
      m_changes.Added(pRow);
      m_rowsByRegistration[key] = pRow;
    } else {
      // An added row stays listed as added.
      m_changes.Modified(pRow);
    }
    pRow->m_pCompetitor = pCompetitor;
    pRow->m_nOwnerId = nOwnerId;
    left.erase(key);
    pRow->Fill(m_pData);
  }
}

void CCombinedCompetitorView::Rebuild() {
  if (!m_pRun || !m_pEvent) return;
  std::map<RowKey, CBaseViewRow*> left = m_rowsByRegistration;
  // The event's first, so that the run's competitor wins a registration held by both.
  Pair(m_pEvent->GetCompetitorContainer(), Key(m_pEvent->GetId()), left);
  Pair(m_pRun->GetCompetitorContainer(), Key(m_pRun->GetId()), left);
  for (const auto& [key, pRow] : left) {
    // The key leaves the map as well, so a registration that comes back later gets a new row with
    // a new number.
    m_rowsByRegistration.erase(key);
    m_changes.Removed(pRow);
  }
}

// Which owner changed does not matter: when the run drops a registration that the event still
// holds, the row has to fall back to the event's competitor, so both are paired again.
void CCombinedCompetitorView::OnNotify(int32_t nKind, CCompetitorsSubject*, int64_t) {
  Rebuild();
  if (nKind == kChangeAll)
    m_changes.Send(kChangeAll);
  else
    m_changes.SendInOrder({kChangeRemoved, kChangeAdded, kChangeModified});
}

void CCombinedCompetitorView::OnSubjectRemoved(CCompetitorsSubject*) {
  // An owner is going and its competitors with it: the view empties.
  if (!m_pRun && !m_pEvent) return;
  m_pRun = nullptr;
  m_pEvent = nullptr;
  // The map points to the same rows, so it is emptied along with them.
  m_rowsByRegistration.clear();
  DeleteAllRows();
  m_changes.Send(kChangeAll);
}

void CCombinedCompetitorViewRow::Fill(CViewData* pData) {
  Clear();
  AddCompetitorCells(pData, m_pCompetitor, m_nOwnerId, true, kItself, 0, false, 0, m_nFieldCount);
  std::string strOwner;
  if (m_nOwnerId & kEventBit) {
    if (CBaseEvent* pEvent = pData ? pData->FindEvent(m_nOwnerId) : nullptr) strOwner = pEvent->GetName();
  } else if (m_nOwnerId & kRunBit) {
    if (CBaseRun* pRun = pData ? pData->FindRun(m_nOwnerId) : nullptr) strOwner = pRun->GetName();
  }
  // The cell holds the owner's id and shows its name as text; an owner that is not found leaves
  // the text empty but keeps the id.
  AddDWordCell(m_nOwnerId, 0, strOwner.size() > kMaxOwnerName ? "" : strOwner.c_str());
  // The row key is only a counter here, so the competitor's id travels in a cell of its own.
  AddDWordCell(Key(m_pCompetitor->GetId()));
}
