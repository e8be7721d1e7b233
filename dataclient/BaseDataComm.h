#pragma once
#include <cstdint>
#include <string>

#include "dataclient/Mirrors.h"
#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/Parameters.h"
#include "model/BaseChampionship.h"
#include "model/BaseField.h"
#include "model/BaseTxTranslation.h"
#include "model/ModifyChampionship.h"
#include "model/ModifyMerge.h"
#include "model/Run.h"
#include "model/Subjects.h"

class CZBBuffer;

// The data a data client mirrors from the Data Manager, and the subjects through which a
// module hears of every change of one kind: an observer attaches to the client itself. The
// client never notifies its timer or categories subject; the owner notifies the timer subject
// on its own ticks.
//
// The maps own their objects; the touched lists hold the objects of the message being applied
// (the client fills and empties them, Data.h) and own nothing.
class CBaseDataComm : public CTracksSubject,
                      public CEventsSubject,
                      public CRunsSubject,
                      public CMergesSubject,
                      public CPassingsSubject,
                      public CTxTranslationsSubject,
                      public CChampionshipsSubject,
                      public CTimerSubject,
                      public CSettingSubject,
                      public CCategoriesSubject {
 public:
  static constexpr uint32_t kFieldListCount = 4;

  CBaseDataComm();
  CBaseDataComm(const CBaseDataComm&) = delete;
  CBaseDataComm& operator=(const CBaseDataComm&) = delete;
  // The mirrors go with the derived client, which deletes them while it is still whole.
  ~CBaseDataComm() override;

  // The host name the Data Manager sent with its hello reply; empty until then.
  std::string GetServerText() const { return m_strServerText; }

  // Look-ups; null when the client holds no such object.
  CTrack* FindTrack(int32_t nId) const { return m_tracks.Lookup(nId); }
  Cevent* FindEvent(int32_t nId) const { return m_events.Lookup(nId); }
  CRun* FindRun(int32_t nId) const { return m_runs.Lookup(nId); }
  CMerge* FindMerge(int32_t nId) const { return m_merges.Lookup(nId); }
  CBaseChampionship* FindChampionship(int32_t nId) const { return m_championships.Lookup(nId); }
  // A translation's id is the transponder number it translates.
  CBaseTxTranslation* FindTxTranslationByTransponder(uint32_t nTransponder) const {
    return nTransponder <= 0x7FFFFFFFu ? m_translations.Lookup(static_cast<int32_t>(nTransponder)) : nullptr;
  }
  // The translation whose short number is exactly the text; null when none.
  CBaseTxTranslation* FindTxTranslation(const std::string& strShortNr) const;

  // Cursors in ascending id order; null at the end.
  CTrack* GetFirstTrack() { return m_tracks.GetFirst(); }
  CTrack* GetNextTrack() { return m_tracks.GetNext(); }
  Cevent* GetFirstEvent() { return m_events.GetFirst(); }
  Cevent* GetNextEvent() { return m_events.GetNext(); }
  CRun* GetFirstRun() { return m_runs.GetFirst(); }
  CRun* GetNextRun() { return m_runs.GetNext(); }
  CMerge* GetFirstMerge() { return m_merges.GetFirst(); }
  CMerge* GetNextMerge() { return m_merges.GetNext(); }
  CBaseTxTranslation* GetFirstTxTranslation() { return m_translations.GetFirst(); }
  CBaseTxTranslation* GetNextTxTranslation() { return m_translations.GetNext(); }
  CBaseChampionship* GetFirstChampionship() { return m_championships.GetFirst(); }
  CBaseChampionship* GetNextChampionship() { return m_championships.GetNext(); }

  const CObjectMap<int32_t, CTrack>& GetTracks() const { return m_tracks; }
  const CObjectMap<int32_t, Cevent>& GetEvents() const { return m_events; }
  const CObjectMap<int32_t, CRun>& GetRuns() const { return m_runs; }
  const CObjectMap<int32_t, CMerge>& GetMerges() const { return m_merges; }
  const CObjectMap<int32_t, CBaseTxTranslation>& GetTxTranslations() const { return m_translations; }
  const CObjectMap<int32_t, CBaseChampionship>& GetChampionships() const { return m_championships; }

  // The field definitions of a kind (0 tracks, 1 events, 2 runs, 3 competitors); null for
  // any other kind.
  CObjectVector<CBaseField>* GetFieldListOfKind(uint32_t nKind);
  int GetFieldCount(uint32_t nKind);
  // Null when the kind or the position does not exist.
  CBaseField* GetFieldDef(uint32_t nKind, int nIndex);
  // Kinds 0 to 3, each a u32 count and the definitions, as the snapshot carries them.
  void WriteFieldLists(CZBBuffer& buffer);
  void WriteFieldList(uint32_t nKind, CZBBuffer& buffer);

  // The settings; a key counts as set when present and not "(NULL)".
  const CParameters& GetSettings() const { return m_settings; }
  // The number the setting holds; 0x7FFFFFFFFFFFFFFF when missing, "(NULL)" or not a number.
  int64_t GetSettingInt64(const std::string& strKey) const { return m_settings.GetInt64(strKey); }
  // The setting's text; empty when missing.
  std::string GetSettingText(const std::string& strKey) const { return m_settings.GetString(strKey); }

  CRun* GetCurrentRun() const { return m_pCurrentRun; }

  // The objects the message being applied touched (and, for translations, removed).
  const CObjectVector<CTrack>& GetTouchedTracks() const { return m_touchedTracks; }
  const CObjectVector<Cevent>& GetTouchedEvents() const { return m_touchedEvents; }
  const CObjectVector<CRun>& GetTouchedRuns() const { return m_touchedRuns; }
  const CObjectVector<CMerge>& GetTouchedMerges() const { return m_touchedMerges; }
  const CObjectVector<CBaseTxTranslation>& GetTouchedTxTranslations() const { return m_touchedTranslations; }
  const CObjectVector<CBaseTxTranslation>& GetRemovedTxTranslations() const { return m_removedTranslations; }
  const CObjectVector<CBaseChampionship>& GetTouchedChampionships() const { return m_touchedChampionships; }

  // A change record copy of the merge in the merges' change list.
  CModifyMerge* ModifyMerge(const CBaseMerge& merge) { return m_mergeChanges.AddChanged(merge); }
  CModifyMergeVector& GetMergeChanges() { return m_mergeChanges; }

 protected:
  void ClearTouched();

  std::string m_strServerText;
  CObjectMap<int32_t, CTrack> m_tracks;
  CObjectMap<int32_t, Cevent> m_events;
  CObjectMap<int32_t, CRun> m_runs;
  CObjectMap<int32_t, CMerge> m_merges;
  CObjectMap<int32_t, CBaseTxTranslation> m_translations;
  CObjectMap<int32_t, CBaseChampionship> m_championships;
  CObjectVector<CBaseField> m_fieldLists[kFieldListCount];
  CObjectVector<CTrack> m_touchedTracks;
  CObjectVector<Cevent> m_touchedEvents;
  CObjectVector<CRun> m_touchedRuns;
  CObjectVector<CMerge> m_touchedMerges;
  CObjectVector<CBaseTxTranslation> m_touchedTranslations;
  CObjectVector<CBaseTxTranslation> m_removedTranslations;
  CObjectVector<CBaseChampionship> m_touchedChampionships;
  CParameters m_settings;
  CRun* m_pCurrentRun = nullptr;
  CModifyMergeVector m_mergeChanges;
};
