#pragma once
#include <memory>

#include "dataclient/Data.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

class CBaseModule;

// A module's wrapper of its data client: it reads the snapshot, the full lists and the
// additions of tracks, events, runs and merges into live objects of the module's own classes
// (each constructed with the module and the client, and derived from CTrack, Cevent, CRun and
// CMerge), and hands every other message of the Data Manager to the client.
//
// A snapshot or full list from anyone but the bound Data Manager is dropped and counted; one
// that does not decode whole replaces nothing and is logged, and a bad snapshot leaves the
// client not loaded. The order of the callback and the subjects: each list read is followed by
// its loaded callback and a kind-0 notification with the message's inner id; a snapshot ends
// with OnAllDataLoaded. Everything runs on the owning module's thread.
template <class TTrack, class TEvent, class TRun, class TMerge>
class CDataComm {
 public:
  CDataComm(CBaseModule* pModule, CDataCallback* pCallback)
      : m_pModule(pModule), m_pCallback(pCallback), m_pData(std::make_unique<CData>(pModule, pCallback)) {}
  virtual ~CDataComm() = default;
  CDataComm(const CDataComm&) = delete;
  CDataComm& operator=(const CDataComm&) = delete;

  CData& GetData() { return *m_pData; }

  // Every message whose source is module 4.
  void OnMessage(CMessage& message) {
    switch (message.m_nId) {
      case MSG_ALL_DATA:
      case MSG_TRACK_LIST:
      case MSG_TRACK_ADDED:
      case MSG_EVENT_LIST:
      case MSG_EVENT_ADDED:
      case MSG_RUN_LIST:
      case MSG_RUN_ADDED:
      case MSG_MERGE_LIST:
      case MSG_MERGE_ADDED: break;
      default: m_pData->OnMessage(message); return;
    }
    if (!m_pData->TakeMessage(message)) return;
    message.Rewind();
    switch (message.m_nId) {
      case MSG_ALL_DATA: ReadAllData(message); break;
      case MSG_TRACK_LIST: ReadList(message, &CDataComm::ReadTracks); break;
      case MSG_TRACK_ADDED: m_pData->AddTrack(new TTrack(m_pModule, m_pData.get()), message); break;
      case MSG_EVENT_LIST: ReadList(message, &CDataComm::ReadEvents); break;
      case MSG_EVENT_ADDED: m_pData->AddEvent(new TEvent(m_pModule, m_pData.get()), message); break;
      case MSG_RUN_LIST: ReadList(message, &CDataComm::ReadRuns); break;
      case MSG_RUN_ADDED: m_pData->AddRun(new TRun(m_pModule, m_pData.get()), message); break;
      case MSG_MERGE_LIST: ReadList(message, &CDataComm::ReadMerges); break;
      case MSG_MERGE_ADDED: m_pData->AddMerge(new TMerge(m_pModule, m_pData.get()), message); break;
      default: break;
    }
    m_pData->ClearTouchedLists();
  }

  // The snapshot, in its order; checked whole first.
  void ReadAllData(CMessage& message) {
    if (!CData::CheckSnapshot(message)) {
      m_pData->SetLoaded(false);
      return m_pData->ReportBadMessage(message, "the snapshot does not decode");
    }
    m_pData->SetLoaded(true);
    m_pData->ReadFieldDefs(message);
    ReadTracks(message);
    ReadEvents(message);
    ReadRuns(message);
    ReadMerges(message);
    m_pData->ReadTxTranslations(message);
    m_pData->ReadChampionships(message);
    m_pData->ReadSettings(message);
    if (m_pCallback) m_pCallback->OnAllDataLoaded();
  }

  void ReadTracks(CMessage& message) {
    m_pData->ClearTracks();
    const uint32_t nCount = message.GetUInt();
    for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i) {
      CTrack* pTrack = m_pData->AddTrack(new TTrack(m_pModule, m_pData.get()), message);
      const uint32_t nTimelines = message.GetUInt();
      for (uint32_t k = 0; k < nTimelines && !message.IsFailed(); ++k) m_pData->ReadTimeline(pTrack, message);
      const uint32_t nSections = message.GetUInt();
      for (uint32_t k = 0; k < nSections && !message.IsFailed(); ++k) m_pData->ReadSection(pTrack, message);
    }
    m_pData->RelinkObjects();
    if (m_pCallback) m_pCallback->OnTracksLoaded();
    static_cast<CTracksSubject&>(*m_pData).Notify(kChangeAll, nullptr, message.m_nInnerId);
  }

  void ReadEvents(CMessage& message) {
    m_pData->ClearEvents();
    const uint32_t nCount = message.GetUInt();
    for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i)
      m_pData->AddEvent(new TEvent(m_pModule, m_pData.get()), message);
    m_pData->RelinkObjects();
    if (m_pCallback) m_pCallback->OnEventsLoaded();
    static_cast<CEventsSubject&>(*m_pData).Notify(kChangeAll, nullptr, message.m_nInnerId);
  }

  void ReadRuns(CMessage& message) {
    m_pData->ClearRuns();
    const uint32_t nCount = message.GetUInt();
    for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i) {
      CRun* pRun = m_pData->AddRun(new TRun(m_pModule, m_pData.get()), message);
      m_pData->ReadRunRanges(pRun, message);
    }
    if (m_pCallback) m_pCallback->OnRunsLoaded();
    static_cast<CRunsSubject&>(*m_pData).Notify(kChangeAll, nullptr, message.m_nInnerId);
  }

  void ReadMerges(CMessage& message) {
    m_pData->ClearMerges();
    const uint32_t nCount = message.GetUInt();
    for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i)
      m_pData->AddMerge(new TMerge(m_pModule, m_pData.get()), message);
    if (m_pCallback) m_pCallback->OnMergesLoaded();
    static_cast<CMergesSubject&>(*m_pData).Notify(kChangeAll, nullptr, message.m_nInnerId);
  }

 private:
  void ReadList(CMessage& message, void (CDataComm::*pfnRead)(CMessage&)) {
    if (!CData::CheckListPart(message.m_nId, message))
      return m_pData->ReportBadMessage(message, "the list does not decode");
    (this->*pfnRead)(message);
  }

  CBaseModule* m_pModule;
  CDataCallback* m_pCallback;
  std::unique_ptr<CData> m_pData;
};
