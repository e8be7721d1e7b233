#pragma once
#include <cstdint>

#include "model/SubjectLinks.h"

// The subject/observer pairs for data that exists, or is computed, only while somebody
// watches it. Observers attach and leave only through the subject's virtual AddObserver and
// RemoveObserver, so an owner that overrides them (base operation first, then its own step)
// sees every arrival and departure and can load its data for the first observer and drop it
// after the last. A notification carries the subject itself (for ranges: the range); the
// owner keeps the items of the change for the time of the call. Every observer slot does
// nothing by default.

class CBaseRange;

class CCompetitorsObserver;
class CCompetitorsSubject : public COverridableSubject<CCompetitorsSubject, CCompetitorsObserver> {
 public:
  ~CCompetitorsSubject() override;
  void Notify(int32_t nKind, int64_t nTag);
};
class CCompetitorsObserver : public COverridableObserver<CCompetitorsSubject, CCompetitorsObserver> {
 public:
  ~CCompetitorsObserver() override;
  virtual void OnNotify(int32_t, CCompetitorsSubject*, int64_t) {}
  virtual void OnSubjectRemoved(CCompetitorsSubject*) {}
};

class CAnnouncementsObserver;
class CAnnouncementsSubject : public COverridableSubject<CAnnouncementsSubject, CAnnouncementsObserver> {
 public:
  ~CAnnouncementsSubject() override;
  void Notify(int32_t nKind, int64_t nTag);
};
class CAnnouncementsObserver : public COverridableObserver<CAnnouncementsSubject, CAnnouncementsObserver> {
 public:
  ~CAnnouncementsObserver() override;
  virtual void OnNotify(int32_t, CAnnouncementsSubject*, int64_t) {}
  virtual void OnSubjectRemoved(CAnnouncementsSubject*) {}
};

class CMergeRowsObserver;
class CMergeRowsSubject : public COverridableSubject<CMergeRowsSubject, CMergeRowsObserver> {
 public:
  ~CMergeRowsSubject() override;
  void Notify(int32_t nKind, int64_t nTag);
};
class CMergeRowsObserver : public COverridableObserver<CMergeRowsSubject, CMergeRowsObserver> {
 public:
  ~CMergeRowsObserver() override;
  virtual void OnNotify(int32_t, CMergeRowsSubject*, int64_t) {}
  virtual void OnSubjectRemoved(CMergeRowsSubject*) {}
};

class CRangesObserver;
class CRangesSubject : public COverridableSubject<CRangesSubject, CRangesObserver> {
 public:
  ~CRangesSubject() override;
  void Notify(int32_t nKind, CBaseRange* pRange, int64_t nTag);
};
class CRangesObserver : public COverridableObserver<CRangesSubject, CRangesObserver> {
 public:
  ~CRangesObserver() override;
  virtual void OnNotify(int32_t, CBaseRange*, int64_t) {}
  virtual void OnSubjectRemoved(CRangesSubject*) {}
};

class CPracticeObserver;
class CPracticeSubject : public COverridableSubject<CPracticeSubject, CPracticeObserver> {
 public:
  ~CPracticeSubject() override;
  void Notify(int32_t nKind, int64_t nTag);
};
class CPracticeObserver : public COverridableObserver<CPracticeSubject, CPracticeObserver> {
 public:
  ~CPracticeObserver() override;
  virtual void OnNotify(int32_t, CPracticeSubject*, int64_t) {}
  virtual void OnSubjectRemoved(CPracticeSubject*) {}
};

// Results of a run: changed rows, new rows, passings of transponders without a competitor,
// and a change of the run itself, each to its own observer slot.
class CResultsObserver;
class CResultsSubject : public COverridableSubject<CResultsSubject, CResultsObserver> {
 public:
  ~CResultsSubject() override;
  void NotifyRows(int32_t nKind, int64_t nTag);
  void NotifyNewRows(int32_t nKind, int64_t nTag);
  void NotifyUnknownTransponders(int32_t nKind, int64_t nTag);
  void NotifyRun(int32_t nKind, int64_t nTag);
};
class CResultsObserver : public COverridableObserver<CResultsSubject, CResultsObserver> {
 public:
  ~CResultsObserver() override;
  virtual void OnRows(int32_t, CResultsSubject*, int64_t) {}
  virtual void OnNewRows(int32_t, CResultsSubject*, int64_t) {}
  virtual void OnUnknownTransponders(int32_t, CResultsSubject*, int64_t) {}
  virtual void OnRun(int32_t, CResultsSubject*, int64_t) {}
  virtual void OnSubjectRemoved(CResultsSubject*) {}
};
