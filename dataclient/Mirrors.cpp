#include "dataclient/Mirrors.h"

#include <memory>

#include "dataclient/Data.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

// Reads the record into an object the caller has already checked; false when it does not
// decode after all.
template <class TBase>
bool ReadRecord(TBase& object, CMessage& message) {
  return ReadBinaryWhole(object, message);
}

}  // namespace

// --- tracks --------------------------------------------------------------------------------

CTrack::CTrack(CBaseModule* pModule, CData* pData)
    : CTrackRequests(pModule, pData, *this), m_pModule(pModule), m_pData(pData) {}

CTrack::~CTrack() = default;

bool CTrack::ReadAdded(CMessage& message) {
  if (!ReadRecord(static_cast<CBaseTrack&>(*this), message)) return false;
  if (message.m_nId == MSG_ALL_DATA) return false;
  TrackAdded(message.m_nInnerId);
  static_cast<CTracksSubject*>(m_pData)->Notify(kChangeAdded, this, message.m_nInnerId);
  return true;
}

void CTrack::OnMessage(CMessage& message) {
  if (message.m_nId == MSG_TRACK_MODIFIED) OnTrackChanged(message);
}

void CTrack::OnTrackChanged(CMessage& message) {
  const uint8_t nOldFlags = m_nFlags;
  if (!ReadRecord(static_cast<CBaseTrack&>(*this), message)) {
    m_pData->ReportBadMessage(message, "the track does not decode");
    return;
  }
  TrackChanged(message.m_nInnerId);
  static_cast<CTracksSubject*>(m_pData)->Notify(ChangeKindForDeletedMark(nOldFlags, m_nFlags), this,
                                                message.m_nInnerId);
}

bool CTrack::ReadTimeline(CMessage& message) {
  const int32_t nId = message.GetInt();
  CBaseTimeline scratch;
  if (message.IsFailed() || !ProbeBinaryWhole(scratch, message)) return false;
  CBaseTimeline* pTimeline = m_timelines.Lookup(static_cast<uint32_t>(nId));
  const bool bHeld = pTimeline != nullptr;
  if (!bHeld) {
    auto pNew = std::make_unique<CBaseTimeline>();
    pNew->SetId(nId);
    m_timelines.SetAt(static_cast<uint32_t>(nId), pNew.get());
    m_timelineList.Add(pNew.get());
    pTimeline = pNew.release();
  }
  ReadBinaryWhole(*pTimeline, message);
  SortTimelineList();
  if (message.m_nId != MSG_ALL_DATA)
    CTimelinesSubject::Notify(bHeld ? kChangeModified : kChangeAdded, pTimeline, message.m_nInnerId);
  return true;
}

bool CTrack::ReadSection(CMessage& message) {
  const uint8_t nId = message.GetByte();
  CBaseSection scratch;
  if (message.IsFailed() || !ProbeBinaryWhole(scratch, message)) return false;
  CBaseSection* pSection = m_sections.Lookup(nId);
  const bool bHeld = pSection != nullptr;
  if (!bHeld) {
    auto pNew = std::make_unique<CBaseSection>();
    pNew->SetId(nId);
    m_sections.SetAt(nId, pNew.get());
    m_sectionLists[0].Add(pNew.get());
    pSection = pNew.release();
  }
  ReadBinaryWhole(*pSection, message);
  SortSectionList();
  if (message.m_nId != MSG_ALL_DATA)
    CSectionsSubject::Notify(bHeld ? kChangeModified : kChangeAdded, pSection, message.m_nInnerId);
  return true;
}

// --- events --------------------------------------------------------------------------------

Cevent::Cevent(CBaseModule* pModule, CData* pData) : m_pModule(pModule), m_pData(pData) {}

Cevent::~Cevent() = default;

bool Cevent::ReadAdded(CMessage& message) {
  if (!ReadRecord(static_cast<CBaseEvent&>(*this), message)) return false;
  if (message.m_nId == MSG_ALL_DATA) return false;
  EventAdded(message.m_nInnerId);
  static_cast<CEventsSubject*>(m_pData)->Notify(kChangeAdded, this, message.m_nInnerId);
  return true;
}

void Cevent::OnMessage(CMessage& message) {
  if (message.m_nId == MSG_EVENT_MODIFIED) OnEventChanged(message);
}

void Cevent::OnEventChanged(CMessage& message) {
  const uint8_t nOldFlags = m_nFlags;
  if (!ReadRecord(static_cast<CBaseEvent&>(*this), message)) {
    m_pData->ReportBadMessage(message, "the event does not decode");
    return;
  }
  EventChanged(message.m_nInnerId);
  static_cast<CEventsSubject*>(m_pData)->Notify(ChangeKindForDeletedMark(nOldFlags, m_nFlags), this,
                                                message.m_nInnerId);
}

// --- merges --------------------------------------------------------------------------------

CMerge::CMerge(CBaseModule* pModule, CData* pData) : m_pModule(pModule), m_pData(pData) {}

CMerge::~CMerge() = default;

bool CMerge::ReadAdded(CMessage& message) {
  if (!ReadRecord(static_cast<CBaseMerge&>(*this), message)) return false;
  if (message.m_nId == MSG_ALL_DATA) return false;
  MergeAdded(message.m_nInnerId);
  static_cast<CMergesSubject*>(m_pData)->Notify(kChangeAdded, this, message.m_nInnerId);
  return true;
}

void CMerge::OnMessage(CMessage& message) {
  if (message.m_nId == MSG_MERGE_MODIFIED) OnMergeChanged(message);
}

void CMerge::OnMergeChanged(CMessage& message) {
  const uint8_t nOldFlags = m_nFlags;
  if (!ReadRecord(static_cast<CBaseMerge&>(*this), message)) {
    m_pData->ReportBadMessage(message, "the merge does not decode");
    return;
  }
  MergeChanged(message.m_nInnerId);
  static_cast<CMergesSubject*>(m_pData)->Notify(ChangeKindForDeletedMark(nOldFlags, m_nFlags), this,
                                                message.m_nInnerId);
}
