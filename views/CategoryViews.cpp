#include "views/CategoryViews.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "dataclient/Data.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeRow.h"
#include "model/BaseRun.h"
#include "views/ViewData.h"

namespace {

constexpr uint32_t kEventBit = 0x80000000;
constexpr uint32_t kRunBit = 0x40000000;
constexpr uint32_t kMergeBit = 0x20000000;
constexpr uint32_t kImagelessCategory = 0x10000000;
constexpr uint8_t kDeletedFlag = 0x01;

uint32_t Key(int32_t nId) { return static_cast<uint32_t>(nId); }

}  // namespace

// --- categories of an event, run or merge ----------------------------------------------------

CCategoryView::~CCategoryView() {
  // The categories go first: the owner releases its containers when the last of the view's
  // followers leaves, and only the competitors and merge rows tell it.
  CCategoriesObserver::LeaveAll(this);
  CCompetitorsObserver::LeaveAll(this);
  CMergeRowsObserver::LeaveAll(this);
}

void CCategoryView::Generate() {
  uint32_t nId = 0;
  if (!m_pData || !m_Parameters.Get("UniqueID", nId)) return;
  if (nId & kEventBit) {
    m_pEvent = m_pData->FindEvent(nId);
  } else if (nId & kRunBit) {
    m_pRun = m_pData->FindRun(nId);
  } else if (nId & kMergeBit) {
    CData* pClient = m_pData->GetDataClient();
    m_pMerge = pClient ? pClient->FindMerge(static_cast<int32_t>(nId)) : nullptr;
  }
  if (!m_pEvent && !m_pRun && !m_pMerge) return;
  AddColumn(kCellDWord, "lgHeader_UniqueID", 80, 1, false, false);
  AddColumn(kCellDWord, "lgHeader_ParentID", 80, 1, false, false);
  AddColumn(kCellText, "lgHeader_Name", 180, 1, false, false);
  AddColumn(kCellText, "lgHeader_Description", 280, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Image", 20, 1, false, false);
  AddColumn(kCellInteger, "lgHeader_Count", 40, 1, false, false);
  OnCategoriesChanged(kChangeAll);
  if (m_pEvent) {
    CCategoriesObserver::Attach(m_pEvent);
    CCompetitorsObserver::Attach(m_pEvent);
  } else if (m_pRun) {
    CCategoriesObserver::Attach(m_pRun);
    CCompetitorsObserver::Attach(m_pRun);
  } else {
    CCategoriesObserver::Attach(static_cast<CBaseMerge*>(m_pMerge));
    CMergeRowsObserver::Attach(static_cast<CBaseMerge*>(m_pMerge));
  }
}

CBaseCategoryContainer* CCategoryView::Container() const {
  if (m_pEvent) return m_pEvent->GetCategoryContainer();
  if (m_pRun) return m_pRun->GetCategoryContainer();
  if (m_pMerge) return m_pMerge->GetCategoryContainer();
  return nullptr;
}

void CCategoryView::OnCategoriesChanged(int32_t nKind) {
  CBaseCategoryContainer* pContainer = Container();
  std::vector<CBaseCategory*> apply;
  switch (nKind) {
    case kChangeRemoved:
      if (pContainer)
        for (CBaseCategory* p : pContainer->GetRemoved()) m_changes.Removed(FindRow(Key(p->GetId())));
      break;
    case kChangeAdded:
    case kChangeModified:
      if (pContainer) apply.assign(pContainer->GetTouched().begin(), pContainer->GetTouched().end());
      break;
    case kChangeAll:
      if (pContainer) {
        // The whole set: rows of categories the owner no longer has go too.
        std::vector<CBaseViewRow*> rows(m_Rows.begin(), m_Rows.end());
        for (CBaseViewRow* pRow : rows)
          if (!pContainer->Find(static_cast<int32_t>(pRow->m_nKey))) m_changes.Removed(pRow);
        for (const auto& entry : pContainer->GetCategories()) apply.push_back(entry.second);
      }
      break;
    default:
      return;
  }
  for (CBaseCategory* pCategory : apply) {
    auto* pRow = static_cast<CCategoryViewRow*>(FindRow(Key(pCategory->GetId())));
    if (pRow) {
      pRow->m_pCategory = pCategory;
      pRow->Fill(m_pData);
      m_changes.Modified(pRow);
    } else {
      pRow = new CCategoryViewRow(pCategory);
      pRow->Fill(m_pData);
      AddRow(pRow);
      m_changes.Added(pRow);
    }
  }
  if (nKind == kChangeAll) {
    // A loaded set comes after the competitors it counts (the owner tells them first), so it is
    // counted here rather than showing 0 until the next competitor change.
    Recount();
    m_changes.Send(kChangeAll);
    return;
  }
  m_changes.SendInOrder({kChangeRemoved, kChangeModified, kChangeAdded});
}

void CCategoryView::Recount() {
  std::map<int32_t, int32_t> counts;
  auto count = [&counts](const CBaseCompetitor& entry) {
    if (!entry.IsHidden()) ++counts[entry.GetCategory()];
  };
  CBaseCompetitorContainer* pCompetitors =
      m_pEvent ? m_pEvent->GetCompetitorContainer() : (m_pRun ? m_pRun->GetCompetitorContainer() : nullptr);
  if (pCompetitors) {
    for (const auto& entry : pCompetitors->GetCompetitors()) count(*entry.second);
  } else if (m_pMerge) {
    for (CBaseMergeRow* pRow : m_pMerge->GetRowList(0)) count(*pRow);
  }
  // Rows in ascending key, as the recount lists them.
  std::map<uint32_t, CBaseViewRow*> rows;
  for (CBaseViewRow* pRow : m_Rows) rows[pRow->m_nKey] = pRow;
  for (const auto& [nKey, pRow] : rows) {
    auto* pCategoryRow = static_cast<CCategoryViewRow*>(pRow);
    auto it = counts.find(static_cast<int32_t>(nKey));
    pCategoryRow->m_nCount = it == counts.end() ? 0 : it->second;
    pCategoryRow->Fill(m_pData);
    m_changes.Modified(pRow);
  }
}

void CCategoryView::SendPending() {
  m_changes.Send(kChangeAdded);
  m_changes.Send(kChangeModified);
}

void CCategoryView::ForgetOwner() {
  // The owner is going and its categories with it: no row may keep one.
  if (!m_pEvent && !m_pRun && !m_pMerge) return;
  m_pEvent = nullptr;
  m_pRun = nullptr;
  m_pMerge = nullptr;
  DeleteAllRows();
  m_changes.Send(kChangeAll);
}

CCategoryViewRow::CCategoryViewRow(CBaseCategory* pCategory)
    : CBaseViewRow(Key(pCategory->GetId())), m_pCategory(pCategory) {}

void CCategoryViewRow::Fill(CViewData*) {
  Clear();
  const CBaseCategory& category = *m_pCategory;
  AddDWordCell(Key(category.GetId()));
  AddDWordCell(Key(category.GetParentId()));
  AddStringCell(category.GetName());
  AddStringCell(category.GetDescription());
  // The image numbers of the consoles count from 0; the stored byte from 1.
  AddIntegerCell(Key(category.GetId()) == kImagelessCategory ? -1 : static_cast<uint8_t>(category.GetImage() - 1));
  AddIntegerCell(m_nCount);
}

// --- category names over an event tree -------------------------------------------------------

void CEventCategoryView::Generate() {
  uint32_t nTopId = 0;
  m_Parameters.Get("UniqueID", nTopId);
  CBaseEvent* pTop = m_pData ? m_pData->FindEvent(nTopId) : nullptr;
  if (!pTop) return;
  AddColumn(kCellText, "lgcycleHeader_Category", 140, 0, true, false);
  AddColumn(kCellInteger, "lgHeader_Competitor_Count", 120, 1, true, false);
  CData* pClient = m_pData->GetDataClient();
  if (!pClient) return;
  std::map<std::string, int32_t> nameCounts;
  std::set<std::string> counted;
  // Following an event makes its owner load its containers (the Result Manager waits for them);
  // the followers leave together once the picture is taken, never while an event is telling.
  struct SFollower : CCompetitorsObserver {};
  std::vector<std::unique_ptr<SFollower>> followers;
  for (const auto& entry : pClient->GetEvents()) {
    CBaseEvent* pEvent = entry.second;
    // A parent cycle gives no root: such an event is outside every tree.
    if ((pEvent->GetFlags() & kDeletedFlag) || m_pData->FindRootEvent(pEvent) != pTop) continue;
    followers.push_back(std::make_unique<SFollower>());
    followers.back()->Attach(pEvent);
    CBaseCategoryContainer* pCategories = pEvent->GetCategoryContainer();
    CBaseCompetitorContainer* pCompetitors = pEvent->GetCompetitorContainer();
    if (!pCategories || !pCompetitors) continue;
    for (const auto& category : pCategories->GetCategories()) nameCounts.emplace(category.second->GetName(), 0);
    for (const auto& competitor : pCompetitors->GetCompetitors()) {
      const CBaseCompetitor& c = *competitor.second;
      const std::string strRegistration = c.GetRegistration();
      if (c.IsHidden() || strRegistration.empty() || counted.count(strRegistration)) continue;
      const CBaseCategory* pCategory = pCategories->Find(c.GetCategory());
      auto it = pCategory ? nameCounts.find(pCategory->GetName()) : nameCounts.end();
      if (it == nameCounts.end()) continue;
      ++it->second;
      counted.insert(strRegistration);
    }
  }
  uint32_t nKey = 0;
  for (const auto& [strName, nCount] : nameCounts) {
    auto* pRow = new CEventCategoryViewRow(nKey++, strName, nCount);
    pRow->Fill(m_pData);
    AddRow(pRow);
  }
}

void CEventCategoryViewRow::Fill(CViewData*) {
  Clear();
  AddStringCell(m_strName);
  AddIntegerCell(m_nCount);
}
