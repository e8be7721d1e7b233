/*
 * Connects model subjects with their observers and spreads each change to the observers. A change
 * enters through a subject's Notify, which walks the shared observer list and hands every observer
 * the same arguments through its virtual OnNotify. The pairs differ in what they pass on: most
 * give the changed object, some add or substitute the subject itself. Either side may be destroyed
 * first, because each destructor takes its own object out of the links.
 */
#include "model/Subjects.h"

// The call is made here and not left to the base destructor, because this is the last point at
// which the object is still a complete CTracksSubject.
CTracksSubject::~CTracksSubject() { DetachAll(this); }

void CTracksSubject::Notify(int32_t nKind, CBaseTrack* pTrack, int64_t nTag) {
  // The lambda captures the arguments by reference, which holds because the walk ends before
  // Notify returns.
  m_observers.WalkNewestFirst([&](CTracksObserver* p) { p->OnNotify(nKind, pTrack, nTag); });
}

// Mirrors the subject's side: an observer that dies first leaves its subjects, so that no later
// Notify walks to a dead object.
CTracksObserver::~CTracksObserver() { LeaveAll(this); }

CEventsSubject::~CEventsSubject() { DetachAll(this); }

void CEventsSubject::Notify(int32_t nKind, CBaseEvent* pEvent, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CEventsObserver* p) { p->OnNotify(nKind, pEvent, nTag); });
}

CEventsObserver::~CEventsObserver() { LeaveAll(this); }

CRunsSubject::~CRunsSubject() { DetachAll(this); }

void CRunsSubject::Notify(int32_t nKind, CBaseRun* pRun, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CRunsObserver* p) { p->OnNotify(nKind, pRun, nTag); });
}

CRunsObserver::~CRunsObserver() { LeaveAll(this); }

CMergesSubject::~CMergesSubject() { DetachAll(this); }

void CMergesSubject::Notify(int32_t nKind, CBaseMerge* pMerge, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CMergesObserver* p) { p->OnNotify(nKind, pMerge, nTag); });
}

CMergesObserver::~CMergesObserver() { LeaveAll(this); }

CTxTranslationsSubject::~CTxTranslationsSubject() { DetachAll(this); }

void CTxTranslationsSubject::Notify(int32_t nKind, CBaseTxTranslation* pTranslation, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CTxTranslationsObserver* p) { p->OnNotify(nKind, pTranslation, nTag); });
}

CTxTranslationsObserver::~CTxTranslationsObserver() { LeaveAll(this); }

CChampionshipsSubject::~CChampionshipsSubject() { DetachAll(this); }

void CChampionshipsSubject::Notify(int32_t nKind, CBaseChampionship* pChampionship, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CChampionshipsObserver* p) { p->OnNotify(nKind, pChampionship, nTag); });
}

CChampionshipsObserver::~CChampionshipsObserver() { LeaveAll(this); }

CSettingSubject::~CSettingSubject() { DetachAll(this); }

void CSettingSubject::Notify(int32_t nKind, const std::string& strKey, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CSettingObserver* p) { p->OnNotify(nKind, strKey, nTag); });
}

// Carries no kind, key or tag. OnReload has an empty default body, so only observers that override
// it react.
void CSettingSubject::NotifyReload() {
  m_observers.WalkNewestFirst([](CSettingObserver* p) { p->OnReload(); });
}

CSettingObserver::~CSettingObserver() { LeaveAll(this); }

CTimerSubject::~CTimerSubject() { DetachAll(this); }

void CTimerSubject::Notify() {
  // The timer passes itself, so an observer attached to several timers can tell which one called.
  m_observers.WalkNewestFirst([this](CTimerObserver* p) { p->OnNotify(this); });
}

CTimerObserver::~CTimerObserver() { LeaveAll(this); }

CPassingsSubject::~CPassingsSubject() { DetachAll(this); }

void CPassingsSubject::Notify(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag) {
  // All observers get the same list pointer, so a change one of them made to the list would be
  // seen by those called after it.
  m_observers.WalkNewestFirst([&](CPassingsObserver* p) { p->OnNotify(nKind, pPassings, nTag); });
}

CPassingsObserver::~CPassingsObserver() { LeaveAll(this); }

CTimelinesSubject::~CTimelinesSubject() { DetachAll(this); }

void CTimelinesSubject::Notify(int32_t nKind, CBaseTimeline* pTimeline, int64_t nTag) {
  // The subject goes along as the last argument, which lets one observer serve several timelines
  // subjects.
  m_observers.WalkNewestFirst([&](CTimelinesObserver* p) { p->OnNotify(nKind, pTimeline, nTag, this); });
}

CTimelinesObserver::~CTimelinesObserver() { LeaveAll(this); }

CSectionsSubject::~CSectionsSubject() { DetachAll(this); }

void CSectionsSubject::Notify(int32_t nKind, CBaseSection* pSection, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CSectionsObserver* p) { p->OnNotify(nKind, pSection, nTag, this); });
}

CSectionsObserver::~CSectionsObserver() { LeaveAll(this); }

CCategoriesSubject::~CCategoriesSubject() { DetachAll(this); }

void CCategoriesSubject::Notify(int32_t nKind, int64_t nTag) {
  // The subject stands where other pairs pass the changed object.
  m_observers.WalkNewestFirst([&](CCategoriesObserver* p) { p->OnNotify(nKind, this, nTag); });
}

CCategoriesObserver::~CCategoriesObserver() { LeaveAll(this); }
