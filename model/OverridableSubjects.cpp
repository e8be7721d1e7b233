/*
 * Delivers the notifications of each subject to its observers and cuts the links between the two
 * when either side is destroyed. Each notify method walks the observer list with WalkNewestFirst
 * and hands kind and tag on unchanged. The links are cut in the destructors of the concrete
 * classes, where `this` still has the type that DetachAll and LeaveAll are given.
 */
#include "model/OverridableSubjects.h"

// By now the part of an owner derived from this subject is gone, so virtual calls on the subject
// no longer reach that owner's overrides.
CCompetitorsSubject::~CCompetitorsSubject() { DetachAll(this); }

void CCompetitorsSubject::Notify(int32_t nKind, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CCompetitorsObserver* p) { p->OnNotify(nKind, this, nTag); });
}

CCompetitorsObserver::~CCompetitorsObserver() { LeaveAll(this); }

CAnnouncementsSubject::~CAnnouncementsSubject() { DetachAll(this); }

void CAnnouncementsSubject::Notify(int32_t nKind, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CAnnouncementsObserver* p) { p->OnNotify(nKind, this, nTag); });
}

CAnnouncementsObserver::~CAnnouncementsObserver() { LeaveAll(this); }

CMergeRowsSubject::~CMergeRowsSubject() { DetachAll(this); }

void CMergeRowsSubject::Notify(int32_t nKind, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CMergeRowsObserver* p) { p->OnNotify(nKind, this, nTag); });
}

CMergeRowsObserver::~CMergeRowsObserver() { LeaveAll(this); }

CRangesSubject::~CRangesSubject() { DetachAll(this); }

void CRangesSubject::Notify(int32_t nKind, CBaseRange* pRange, int64_t nTag) {
  // Observers get the range and not the subject, so the arguments alone do not tell one that
  // watches several subjects where the change came from.
  m_observers.WalkNewestFirst([&](CRangesObserver* p) { p->OnNotify(nKind, pRange, nTag); });
}

CRangesObserver::~CRangesObserver() { LeaveAll(this); }

CPracticeSubject::~CPracticeSubject() { DetachAll(this); }

void CPracticeSubject::Notify(int32_t nKind, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CPracticeObserver* p) { p->OnNotify(nKind, this, nTag); });
}

CPracticeObserver::~CPracticeObserver() { LeaveAll(this); }

CResultsSubject::~CResultsSubject() { DetachAll(this); }

void CResultsSubject::NotifyRows(int32_t nKind, int64_t nTag) {
  // Only OnRows is called; new rows, unknown transponders and the run each have a method and slot
  // of their own.
  m_observers.WalkNewestFirst([&](CResultsObserver* p) { p->OnRows(nKind, this, nTag); });
}

void CResultsSubject::NotifyNewRows(int32_t nKind, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CResultsObserver* p) { p->OnNewRows(nKind, this, nTag); });
}

void CResultsSubject::NotifyUnknownTransponders(int32_t nKind, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CResultsObserver* p) { p->OnUnknownTransponders(nKind, this, nTag); });
}

void CResultsSubject::NotifyRun(int32_t nKind, int64_t nTag) {
  m_observers.WalkNewestFirst([&](CResultsObserver* p) { p->OnRun(nKind, this, nTag); });
}

CResultsObserver::~CResultsObserver() { LeaveAll(this); }
