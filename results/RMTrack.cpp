/*
 * Relays a track's changes and decides which of them reach further than the relay. A changed
 * length or photocell setting makes the runs on the track recalculate, while structural changes to
 * timelines and sections go through CheckObservedRuns(), which may reset the clients. Both
 * decisions on modified objects rest on values saved before the change, so the saving step has to
 * come first.
 */
#include "results/RMTrack.h"

#include "dataclient/Data.h"
#include "kernel/BaseModule.h"
#include "kernel/MessageIds.h"
#include "results/RMRun.h"
#include "results/ResultManager.h"

CRMTrack::CRMTrack(CBaseModule* pModule, CData* pData) : CTrack(pModule, pData) {}

CRMTrack::~CRMTrack() = default;

void CRMTrack::OnMessage(CMessage& message) {
  // Saved before the base class handles the message, because OnChanged() needs the old values to
  // compare with.
  if (message.m_nId == MSG_TRACK_MODIFIED) {
    m_dSavedLength = m_dLength;
    m_nSavedPhotocellSeparation = m_nPhotocellSeparation;
    m_nSavedPhotocellTimeout = m_nPhotocellTimeout;
  }
  CTrack::OnMessage(message);
}

void CRMTrack::RelayTrack(uint16_t nMessageId, int64_t nTag) {
  CMessage relay(nMessageId, 0, 0, 0);
  relay.m_nInnerId = nTag;
  Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kAllClients);
}

void CRMTrack::OnAdded(int64_t nTag) { RelayTrack(MSG_TRACK_ADDED, nTag); }

void CRMTrack::OnChanged(int64_t nTag) {
  RelayTrack(MSG_TRACK_MODIFIED, nTag);
  // The length is compared exactly, so even a tiny difference recalculates; a change of other
  // fields is only relayed.
  if (m_dLength == m_dSavedLength && m_nPhotocellSeparation == m_nSavedPhotocellSeparation &&
      m_nPhotocellTimeout == m_nSavedPhotocellTimeout)
    return;
  for (const auto& entry : m_pData->GetRuns()) {
    // The cast is unchecked and relies on the runs in m_pData having been created as CRMRun.
    CRMRun* pRun = static_cast<CRMRun*>(entry.second);
    if (pRun->GetTrack() == this) pRun->Recalculate();
  }
}

void CRMTrack::CheckObservedRuns() {
  for (const auto& entry : m_pData->GetRuns()) {
    CRMRun* pRun = static_cast<CRMRun*>(entry.second);
    if (pRun->GetTrack() != this || pRun->CResultsSubject::GetObserverCount() == 0) continue;
    // One reset serves the whole module, so the search ends at the first observed run; under
    // another kind of module nothing is reset.
    if (CResultManager* pManager = dynamic_cast<CResultManager*>(m_pModule)) pManager->ResetClients();
    return;
  }
}

void CRMTrack::RelayPart(uint16_t nMessageId, CZBObject& part, int64_t nTag) {
  CMessage relay(nMessageId, 0, 0, 0);
  relay.m_nInnerId = nTag;
  relay.WriteInt(m_nId);
  part.Serialize(relay, false);
  m_pModule->SendToClients(relay, CResultManager::kFullClients);
}

void CRMTrack::OnTimelineAdded(CTimeline* pTimeline, int64_t nTag) {
  RelayPart(MSG_TIMELINE_ADDED, *pTimeline, nTag);
  CheckObservedRuns();
}

// Unlike adding or removing one, changing a timeline does not reset clients.
void CRMTrack::OnTimelineChanged(CTimeline* pTimeline, int64_t nTag) { RelayPart(MSG_TIMELINE_MODIFIED, *pTimeline, nTag); }

void CRMTrack::OnTimelineRemoved(CTimeline* pTimeline, int64_t nTag) {
  RelayPart(MSG_TIMELINE_REMOVED, *pTimeline, nTag);
  CheckObservedRuns();
}

void CRMTrack::OnSectionAdded(CSection* pSection, int64_t nTag) {
  RelayPart(MSG_SECTION_ADDED, *pSection, nTag);
  CheckObservedRuns();
}

// There is room for one section's values only, so OnSectionChanged() must follow for the same
// section before another is saved.
void CRMTrack::OnBeforeSectionChange(CSection* pSection, int64_t) {
  m_nSavedSectionFlags = pSection->GetFlags();
  m_nSavedEntryTimeline = pSection->GetEntryTimelineId();
  m_nSavedExitTimeline = pSection->GetExitTimelineId();
}

void CRMTrack::OnSectionChanged(CSection* pSection, int64_t nTag) {
  RelayPart(MSG_SECTION_MODIFIED, *pSection, nTag);
  if (pSection->GetFlags() != m_nSavedSectionFlags || pSection->GetEntryTimelineId() != m_nSavedEntryTimeline ||
      pSection->GetExitTimelineId() != m_nSavedExitTimeline)
    CheckObservedRuns();
}

void CRMTrack::OnSectionRemoved(CSection* pSection, int64_t nTag) {
  RelayPart(MSG_SECTION_REMOVED, *pSection, nTag);
  CheckObservedRuns();
}
