#pragma once
#include <cstdint>

#include "model/OverridableSubjects.h"
#include "model/Subjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"
#include "views/ViewRowChanges.h"

class CBaseAnnouncement;
class CBaseAnnouncementContainer;
class CBaseMerge;
class CBaseRun;

// The announcements of one run or merge ("UniqueID") whose kind matches the view's mode:
// "lgView_Announcements" (255, any kind bit), "lgView_RaceControlMessages" (2, bit 1) and
// "lgView_OfficialMessage" (1, bit 0). One row per announcement, keyed by its id, all under
// label 0, the translated title. A row is marked (attribute 4) while its announcement is less
// than a minute old; the data client's timer moves the marks once per whole second.
//
// Changes are sent as removed, modified and added rows; a reload (kind 0) sends the whole row
// set, which then holds exactly the matching announcements the owner has. A row always shows
// the announcement object its owner holds now, and when the owner goes, its rows go with it.
// "UseDutchLocale" non-zero: fixed day-month-year date texts and the time of day as digits.
class CAnnouncementView : public CBaseView, public CAnnouncementsObserver, public CTimerObserver {
 public:
  CAnnouncementView(CBaseModule* pModule, CViewData* pData, uint8_t nMode);

  void Generate() override;
  bool MatchesMode(const CBaseAnnouncement* pAnnouncement) const;
  void OnAnnouncementsChanged(int32_t nKind);
  void OnTimer();

  void OnNotify(int32_t nKind, CAnnouncementsSubject*, int64_t) override { OnAnnouncementsChanged(nKind); }
  void OnNotify(CTimerSubject*) override { OnTimer(); }
  void OnSubjectRemoved(CAnnouncementsSubject* pSubject) override;

 private:
  CBaseAnnouncementContainer* Container() const;
  void Apply(CBaseAnnouncement* pAnnouncement);

  int64_t m_nLastSecond = 0;
  uint32_t m_nObjectId = 0;
  uint8_t m_nMode;
  CBaseRun* m_pRun = nullptr;
  CBaseMerge* m_pMerge = nullptr;
  int32_t m_nFixedDate = 0;
  CViewRowChanges m_changes{*this};
};

class CAnnouncementViewRow : public CBaseViewRow {
 public:
  CAnnouncementViewRow(CBaseAnnouncement* pAnnouncement, bool bFixedDate);
  void Fill(CViewData* pData) override;
  // Whether the announcement is less than a minute old (or dated ahead); true when that
  // changed since the last call.
  bool UpdateRecent();

  bool m_bRecent = false;
  CBaseAnnouncement* m_pAnnouncement;
};
