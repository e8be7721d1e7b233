#pragma once
#include <cstdint>
#include <string>

#include "model/OverridableSubjects.h"
#include "model/Subjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewRowChanges.h"

class CBaseCategory;
class CBaseCategoryContainer;
class CBaseEvent;
class CBaseRun;
class CMerge;

// "lgcycleView_Category": the categories of one event, run or merge ("UniqueID", tested in that
// order), one row per category keyed by its id, with the number of visible competitors (for a
// merge: visible merge rows) in it. Category changes are sent as removed, modified and added
// rows; every change of the competitors or merge rows recounts and sends every row as
// modified. A reload of the categories (kind 0) sends the whole set with its counts.
//
// The categories are followed without a notification of their own; following the competitors
// or merge rows makes the owner load its containers. The view leaves the categories first, so
// that its last departure is the one the owner sees and releases them. When the owner goes,
// its rows go with it.
class CCategoryView : public CBaseView,
                      public CCategoriesObserver,
                      public CCompetitorsObserver,
                      public CMergeRowsObserver {
 public:
  CCategoryView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  ~CCategoryView() override;

  void Generate() override;
  void OnCategoriesChanged(int32_t nKind);
  // Every row counted afresh and listed as modified.
  void Recount();
  void SendPending();

  void OnNotify(int32_t nKind, CCategoriesSubject*, int64_t) override { OnCategoriesChanged(nKind); }
  void OnNotify(int32_t, CCompetitorsSubject*, int64_t) override {
    Recount();
    SendPending();
  }
  void OnNotify(int32_t, CMergeRowsSubject*, int64_t) override {
    Recount();
    SendPending();
  }
  void OnSubjectRemoved(CCategoriesSubject*) override { ForgetOwner(); }
  void OnSubjectRemoved(CCompetitorsSubject*) override { ForgetOwner(); }
  void OnSubjectRemoved(CMergeRowsSubject*) override { ForgetOwner(); }

 private:
  CBaseCategoryContainer* Container() const;
  void ForgetOwner();

  CBaseEvent* m_pEvent = nullptr;
  CBaseRun* m_pRun = nullptr;
  // The data client's merge, which keeps a merge's categories.
  CMerge* m_pMerge = nullptr;
  CViewRowChanges m_changes{*this};
};

class CCategoryViewRow : public CBaseViewRow {
 public:
  explicit CCategoryViewRow(CBaseCategory* pCategory);
  void Fill(CViewData* pData) override;

  CBaseCategory* m_pCategory;
  int32_t m_nCount = 0;
};

// "lgView_EventCategory": a picture of an event ("UniqueID") and every event below it, taken
// when the view is opened: one row per distinct category name in byte-wise order, keyed 0, 1,
// 2 ..., with the number of distinct registrations of visible competitors in categories of that
// name. Events are read in ascending id, each its category names first, then its competitors;
// a registration is counted once, in the first event that has it. The view follows each event
// of the tree while it takes the picture, so that the owner loads its containers; an event whose
// containers are not there yet when the picture is taken counts for nothing (the picture is not
// updated when they arrive). An event whose parents run in a circle is outside every tree.
class CEventCategoryView : public CBaseView {
 public:
  CEventCategoryView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  void Generate() override;
};

class CEventCategoryViewRow : public CBaseViewRow {
 public:
  CEventCategoryViewRow(uint32_t nKey, const std::string& strName, int32_t nCount)
      : CBaseViewRow(nKey), m_strName(strName), m_nCount(nCount) {}
  void Fill(CViewData* pData) override;

  std::string m_strName;
  int32_t m_nCount;
};
