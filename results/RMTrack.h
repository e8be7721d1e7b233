#pragma once
#include <cstdint>

#include "dataclient/Mirrors.h"

class CBaseModule;
class CData;
class CMessage;

// The Result Manager's live track. Every change the Data Manager broadcasts is relayed to the
// module's clients with the broadcast's tag as the relay's inner id: the track itself to all
// clients, its timelines and sections to the full ones. A change of the geometry that lap
// times depend on (length, photocell separation and time-out) makes the runs on the track
// recalculate; a change of its timelines or sections while a run on it is watched resets
// the module's clients, whose layouts follow them.
class CRMTrack : public CTrack {
 public:
  CRMTrack(CBaseModule* pModule, CData* pData);
  ~CRMTrack() override;

  void OnMessage(CMessage& message) override;
  void OnAdded(int64_t nTag) override;
  void OnChanged(int64_t nTag) override;
  void OnTimelineAdded(CTimeline* pTimeline, int64_t nTag) override;
  void OnTimelineChanged(CTimeline* pTimeline, int64_t nTag) override;
  void OnTimelineRemoved(CTimeline* pTimeline, int64_t nTag) override;
  void OnSectionAdded(CSection* pSection, int64_t nTag) override;
  void OnBeforeSectionChange(CSection* pSection, int64_t nTag) override;
  void OnSectionChanged(CSection* pSection, int64_t nTag) override;
  void OnSectionRemoved(CSection* pSection, int64_t nTag) override;

  // Resets the module's clients when a run on this track has a results observer.
  void CheckObservedRuns();

 private:
  // A relay of the track itself, to all clients.
  void RelayTrack(uint16_t nMessageId, int64_t nTag);
  // A relay of a timeline or section (u32 track id, the object), to full clients.
  void RelayPart(uint16_t nMessageId, CZBObject& part, int64_t nTag);

  double m_dSavedLength = 0.0;
  uint32_t m_nSavedPhotocellSeparation = 0;
  uint32_t m_nSavedPhotocellTimeout = 0;
  uint8_t m_nSavedSectionFlags = 0;
  uint32_t m_nSavedEntryTimeline = 0;
  uint32_t m_nSavedExitTimeline = 0;
};
