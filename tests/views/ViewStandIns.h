#pragma once
// Stand-ins for what views read and show, without a test framework: CTestData, the data the
// views read, with a small fixture set; CTestView with CTestRow, a view with a column of every
// cell type whose rows show SItem records.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "model/BaseTxTranslation.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewData.h"

namespace viewtest {

constexpr int64_t kNoTimeValue = 0x7FFFFFFFFFFFFFFFLL;

class CTestData : public CViewData {
 public:
  CBaseRun* FindRun(uint32_t nId) override { return Find(m_runs, nId); }
  CBaseEvent* FindEvent(uint32_t nId) override { return Find(m_events, nId); }
  CBaseMerge* FindMerge(uint32_t nId) override { return Find(m_merges, nId); }
  int GetFieldCount(uint32_t nKind) override {
    auto it = m_fields.find(nKind);
    return it == m_fields.end() ? 0 : static_cast<int>(it->second.size());
  }
  CBaseField* GetFieldDef(uint32_t nKind, int nIndex) override {
    auto it = m_fields.find(nKind);
    if (it == m_fields.end() || nIndex < 0 || static_cast<size_t>(nIndex) >= it->second.size()) return nullptr;
    return it->second[static_cast<size_t>(nIndex)].get();
  }
  CBaseTxTranslation* FindTxTranslation(uint32_t nTransponder) override { return Find(m_translations, nTransponder); }

  CBaseField& AddField(uint32_t nKind, const std::string& strKey, const std::string& strCaption) {
    auto p = std::make_unique<CBaseField>();
    p->SetKey(strKey);
    p->SetCaption(strCaption);
    m_fields[nKind].push_back(std::move(p));
    return *m_fields[nKind].back();
  }
  template <class T>
  T& Add(std::map<uint32_t, std::unique_ptr<T>>& map, uint32_t nId, const std::string& strName) {
    auto p = std::make_unique<T>();
    p->SetId(static_cast<int32_t>(nId));
    if constexpr (std::is_same_v<T, CBaseTxTranslation>)
      p->SetShortNr(strName);
    else
      p->SetName(strName);
    return *(map[nId] = std::move(p));
  }

  std::map<uint32_t, std::unique_ptr<CBaseRun>> m_runs;
  std::map<uint32_t, std::unique_ptr<CBaseEvent>> m_events;
  std::map<uint32_t, std::unique_ptr<CBaseMerge>> m_merges;
  std::map<uint32_t, std::unique_ptr<CBaseTxTranslation>> m_translations;
  std::map<uint32_t, std::vector<std::unique_ptr<CBaseField>>> m_fields;

 private:
  template <class T>
  static T* Find(std::map<uint32_t, std::unique_ptr<T>>& map, uint32_t nId) {
    auto it = map.find(nId);
    return it == map.end() ? nullptr : it->second.get();
  }
};

// What a test row shows.
struct SItem {
  uint32_t nNumber = 0;
  std::string strName;
  int64_t nTime = 0;
  uint32_t nLabel = 0;
};

// A row with one cell of every type, in the column order of CTestView.
class CTestRow : public CBaseViewRow {
 public:
  CTestRow(uint32_t nKey, const SItem& item) : CBaseViewRow(nKey), m_item(item) {}
  void Fill(CViewData* pData) override {
    Clear();
    m_nLabel = m_item.nLabel;
    m_nPosition = static_cast<uint16_t>(m_nKey);
    AddDWordCell(m_item.nNumber);
    AddIntegerCell(-static_cast<int32_t>(m_item.nNumber));
    AddDoubleCell(m_item.nNumber / 2.0);
    AddStringCell(m_item.strName);
    AddPlainTimeCell(m_item.nTime, 0, 0);
    AddRunningTimeCell(m_item.nTime, 1000, 1, 0, 255);
    AddPlainDiffCell(m_item.nTime, 0, 0);
    AddDateCell(1700000000);
    AddDateTimeCell(1700000000);
    CBaseCompetitor competitor;
    competitor.SetTransponder(0, m_item.nNumber + 1000);
    AddTransponderCell(pData, &competitor);
  }
  SItem m_item;
};

// The shape of the stand-in views: two groups and a column of every type (one before any
// group), and the label 1.
inline void AddTestColumns(CBaseView& view) {
  view.AddColumn(kCellDWord, "lgHeader_Pos", 40, 1, true, false);
  view.AddColumnGroup("lgLabel_Competitor_Columns");
  view.AddColumn(kCellInteger, "lgHeader_Int", 40, 1, false, false);
  view.AddColumn(kCellDouble, "lgHeader_Double", 40, 1, false, false);
  view.AddColumn(kCellText, "lgHeader_Name", 120, 0, true, false, "Name");
  view.AddColumnGroup("lgLabel_Time_Columns");
  view.AddColumn(kCellTime, "lgHeader_Time", 60, 1, true, false);
  view.AddColumn(kCellRunningTime, "lgHeader_Running", 60, 1, false, false);
  view.AddColumn(kCellDiff, "lgHeader_Diff", 60, 1, false, false);
  view.AddColumn(kCellDate, "lgHeader_Date", 60, 0, false, false);
  view.AddColumn(kCellDateTime, "lgHeader_DateTime", 60, 0, false, false);
  view.AddColumn(kCellTransponders, "lgHeader_Tx", 60, 0, false, true);
  view.SetLabel(1, "Elite");
}

inline CTestRow* MakeTestRow(CViewData* pData, uint32_t nKey, const SItem& item) {
  auto* pRow = new CTestRow(nKey, item);
  pRow->Fill(pData);
  return pRow;
}

// The usual change flow for one object of a view of test rows.
inline void ChangeTestItem(CBaseView& view, CViewData* pData, uint32_t nKey, const SItem& item) {
  CBaseViewRow* pRow = view.FindRow(nKey);
  const int nKind = pRow ? 2 : 1;
  if (!pRow) {
    pRow = MakeTestRow(pData, nKey, item);
    view.AddRow(pRow);
  } else {
    static_cast<CTestRow*>(pRow)->m_item = item;
    pRow->Fill(pData);
  }
  view.BroadcastRow(nKind, pRow);
}

inline void RemoveTestItem(CBaseView& view, uint32_t nKey) {
  CBaseViewRow* pRow = view.FindRow(nKey);
  if (!pRow) return;
  view.DetachRow(pRow);
  view.BroadcastRow(3, pRow);
  delete pRow;
}

// A view of that shape whose rows are the items it is given; ChangeItem and RemoveItem
// broadcast the change as a live view does.
class CTestView : public CBaseView {
 public:
  CTestView(CBaseModule* pModule, CViewData* pData, std::vector<SItem> items = {})
      : CBaseView(pModule, pData), m_items(std::move(items)) {}
  void Generate() override {
    AddTestColumns(*this);
    for (size_t i = 0; i < m_items.size(); ++i) AddRow(MakeRow(static_cast<uint32_t>(i + 1), m_items[i]));
  }
  CTestRow* MakeRow(uint32_t nKey, const SItem& item) { return MakeTestRow(m_pData, nKey, item); }
  void ChangeItem(uint32_t nKey, const SItem& item) { ChangeTestItem(*this, m_pData, nKey, item); }
  void RemoveItem(uint32_t nKey) { RemoveTestItem(*this, nKey); }

  std::vector<SItem> m_items;
};

// A run, an event, a merge, a translation and run fields, for views that look them up.
inline void AddFixtureData(CTestData& data) {
  data.Add(data.m_runs, 0x40000001, "Heat 1");
  data.Add(data.m_events, 0x80000001, "Spring Cup");
  data.Add(data.m_merges, 0x20000001, "Omnium");
  data.Add(data.m_translations, 1001, "T1");
  data.AddField(2, "additional1", "Team");
  data.AddField(2, "additional2", "");
}

inline std::vector<SItem> FixtureItems() {
  return {SItem{1, "One", 1000000, 1}, SItem{2, "Two", 2000000, 1}, SItem{3, "Three", kNoTimeValue, 0}};
}

}  // namespace viewtest
