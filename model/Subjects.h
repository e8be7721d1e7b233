#pragma once
#include <cstdint>
#include <string>

#include "foundation/ObjectVector.h"
#include "model/SubjectLinks.h"

// The subject/observer pairs whose link the observer makes in both lists directly (Attach,
// Unsubscribe, destructors). Every Notify calls the observers from the one attached last to
// the one attached first, synchronously, with the change kind and the tag of the message that
// caused the change (kNoTag when none). Observers that relay a change stamp their message with
// the tag.

class CBaseTrack;
class CBaseEvent;
class CBaseRun;
class CBaseMerge;
class CBaseTxTranslation;
class CBaseChampionship;
class CBaseTimeline;
class CBaseSection;
class CBasePassing;

class CTracksObserver;
class CTracksSubject : public CLinkedSubject<CTracksSubject, CTracksObserver> {
 public:
  ~CTracksSubject() override;
  void Notify(int32_t nKind, CBaseTrack* pTrack, int64_t nTag);
};
class CTracksObserver : public CLinkedObserver<CTracksSubject, CTracksObserver> {
 public:
  ~CTracksObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseTrack* pTrack, int64_t nTag) = 0;
  virtual void OnSubjectRemoved(CTracksSubject*) {}
};

class CEventsObserver;
class CEventsSubject : public CLinkedSubject<CEventsSubject, CEventsObserver> {
 public:
  ~CEventsSubject() override;
  void Notify(int32_t nKind, CBaseEvent* pEvent, int64_t nTag);
};
class CEventsObserver : public CLinkedObserver<CEventsSubject, CEventsObserver> {
 public:
  ~CEventsObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseEvent* pEvent, int64_t nTag) = 0;
  virtual void OnSubjectRemoved(CEventsSubject*) {}
};

class CRunsObserver;
class CRunsSubject : public CLinkedSubject<CRunsSubject, CRunsObserver> {
 public:
  ~CRunsSubject() override;
  void Notify(int32_t nKind, CBaseRun* pRun, int64_t nTag);
};
class CRunsObserver : public CLinkedObserver<CRunsSubject, CRunsObserver> {
 public:
  ~CRunsObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseRun* pRun, int64_t nTag) = 0;
  virtual void OnSubjectRemoved(CRunsSubject*) {}
};

class CMergesObserver;
class CMergesSubject : public CLinkedSubject<CMergesSubject, CMergesObserver> {
 public:
  ~CMergesSubject() override;
  void Notify(int32_t nKind, CBaseMerge* pMerge, int64_t nTag);
};
class CMergesObserver : public CLinkedObserver<CMergesSubject, CMergesObserver> {
 public:
  ~CMergesObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseMerge* pMerge, int64_t nTag) = 0;
  virtual void OnSubjectRemoved(CMergesSubject*) {}
};

class CTxTranslationsObserver;
class CTxTranslationsSubject : public CLinkedSubject<CTxTranslationsSubject, CTxTranslationsObserver> {
 public:
  ~CTxTranslationsSubject() override;
  void Notify(int32_t nKind, CBaseTxTranslation* pTranslation, int64_t nTag);
};
class CTxTranslationsObserver : public CLinkedObserver<CTxTranslationsSubject, CTxTranslationsObserver> {
 public:
  ~CTxTranslationsObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseTxTranslation* pTranslation, int64_t nTag) = 0;
  virtual void OnSubjectRemoved(CTxTranslationsSubject*) {}
};

class CChampionshipsObserver;
class CChampionshipsSubject : public CLinkedSubject<CChampionshipsSubject, CChampionshipsObserver> {
 public:
  ~CChampionshipsSubject() override;
  void Notify(int32_t nKind, CBaseChampionship* pChampionship, int64_t nTag);
};
class CChampionshipsObserver : public CLinkedObserver<CChampionshipsSubject, CChampionshipsObserver> {
 public:
  ~CChampionshipsObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseChampionship* pChampionship, int64_t nTag) = 0;
  virtual void OnSubjectRemoved(CChampionshipsSubject*) {}
};

// Settings: kind 0 with the empty key after all settings were read, else the key of one
// setting. Every observer gets its own copy of the key text.
class CSettingObserver;
class CSettingSubject : public CLinkedSubject<CSettingSubject, CSettingObserver> {
 public:
  ~CSettingSubject() override;
  void Notify(int32_t nKind, const std::string& strKey, int64_t nTag);
  void NotifyReload();
};
class CSettingObserver : public CLinkedObserver<CSettingSubject, CSettingObserver> {
 public:
  ~CSettingObserver() override;
  virtual void OnNotify(int32_t nKind, std::string strKey, int64_t nTag) = 0;
  virtual void OnReload() {}
  virtual void OnSubjectRemoved(CSettingSubject*) {}
};

class CTimerObserver;
class CTimerSubject : public CLinkedSubject<CTimerSubject, CTimerObserver> {
 public:
  ~CTimerSubject() override;
  void Notify();
};
class CTimerObserver : public CLinkedObserver<CTimerSubject, CTimerObserver> {
 public:
  ~CTimerObserver() override;
  virtual void OnNotify(CTimerSubject* pSubject) = 0;
  virtual void OnSubjectRemoved(CTimerSubject*) {}
};

// Passings of one run (or of the data client). The list handed to the observers lives only
// during the call: kind 0 with a null list after a reload, 1 the added, 2 the changed ones.
// The run id and the UTC flag are read by the passing list that announces on this subject.
class CPassingsObserver;
class CPassingsSubject : public CLinkedSubject<CPassingsSubject, CPassingsObserver> {
 public:
  ~CPassingsSubject() override;
  virtual void Notify(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag);

  uint32_t GetRunId() const { return m_nRunId; }
  void SetRunId(uint32_t nRunId) { m_nRunId = nRunId; }
  // Nonzero: the time of day of a passing comes from its UTC time when it has one.
  bool IsUtc() const { return m_bUtc; }
  void SetUtc(bool bUtc) { m_bUtc = bUtc; }

 private:
  uint32_t m_nRunId = 0xFFFFFFFFu;
  bool m_bUtc = false;
};
class CPassingsObserver : public CLinkedObserver<CPassingsSubject, CPassingsObserver> {
 public:
  ~CPassingsObserver() override;
  virtual void OnNotify(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag) = 0;
  virtual void OnSubjectRemoved(CPassingsSubject*) {}
};

class CTimelinesObserver;
class CTimelinesSubject : public CLinkedSubject<CTimelinesSubject, CTimelinesObserver> {
 public:
  ~CTimelinesSubject() override;
  void Notify(int32_t nKind, CBaseTimeline* pTimeline, int64_t nTag);
};
class CTimelinesObserver : public CLinkedObserver<CTimelinesSubject, CTimelinesObserver> {
 public:
  ~CTimelinesObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseTimeline* pTimeline, int64_t nTag, CTimelinesSubject* pSubject) = 0;
  virtual void OnSubjectRemoved(CTimelinesSubject*) {}
};

class CSectionsObserver;
class CSectionsSubject : public CLinkedSubject<CSectionsSubject, CSectionsObserver> {
 public:
  ~CSectionsSubject() override;
  void Notify(int32_t nKind, CBaseSection* pSection, int64_t nTag);
};
class CSectionsObserver : public CLinkedObserver<CSectionsSubject, CSectionsObserver> {
 public:
  ~CSectionsObserver() override;
  virtual void OnNotify(int32_t nKind, CBaseSection* pSection, int64_t nTag, CSectionsSubject* pSubject) = 0;
  virtual void OnSubjectRemoved(CSectionsSubject*) {}
};

// Categories of an event, run, merge or the data client: the observer learns whose
// categories changed, not which. Live owners may also keep an observer in this list without
// a link back (AddToObserverList / RemoveFromObserverList).
class CCategoriesObserver;
class CCategoriesSubject : public CLinkedSubject<CCategoriesSubject, CCategoriesObserver> {
 public:
  ~CCategoriesSubject() override;
  void Notify(int32_t nKind, int64_t nTag);
};
class CCategoriesObserver : public CLinkedObserver<CCategoriesSubject, CCategoriesObserver> {
 public:
  ~CCategoriesObserver() override;
  virtual void OnNotify(int32_t, CCategoriesSubject*, int64_t) {}
  virtual void OnSubjectRemoved(CCategoriesSubject*) {}
};
