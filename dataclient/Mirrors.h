#pragma once
#include <cstdint>

#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseTrack.h"
#include "model/DataClient.h"

class CBaseModule;
class CData;
class CMessage;

// The module-side copies of the Data Manager's tracks, events and merges, as far as the data
// client's snapshot, full lists, additions and change broadcasts need them. Each is made by
// the owner's CDataComm with the owning module and the client, and belongs to the client.
//
// Every handler is given the message positioned after the object's id, which the client read
// to find the object, and a record that decodes whole (the client checks it first). Hooks run
// after the change was applied and before the subject is told, with the message's inner id;
// they do nothing here and let a module's own classes react. Everything runs on the owning
// module's thread.

class CTrack : public CBaseTrack, public CTrackRequests {
 public:
  CTrack(CBaseModule* pModule, CData* pData);
  ~CTrack() override;

  // The record of an added track (snapshot, full list, MSG_TRACK_ADDED). Unless the message is
  // MSG_ALL_DATA, runs TrackAdded and tells the client's tracks subject kind 1. True when it
  // told the subject.
  virtual bool ReadAdded(CMessage& message);
  // MSG_TRACK_MODIFIED; the timeline and section messages (35 to 40) are the track's own.
  virtual void OnMessage(CMessage& message);
  // One timeline or section of the snapshot or of a full track list: its id and record,
  // filed under its id (a held one is read again in place). Unless the message is
  // MSG_ALL_DATA the timelines or sections subject is told kind 1 (2 for a held one). False,
  // nothing changed, when it does not decode whole.
  virtual bool ReadTimeline(CMessage& message);
  virtual bool ReadSection(CMessage& message);
  // Uploads the track's own pending timeline and section changes; none are kept here.
  virtual void CommitChanges(int64_t /*nTag*/) {}

  virtual void TrackAdded(int64_t) {}
  virtual void TrackChanged(int64_t) {}

  CBaseModule* GetModule() const { return m_pModule; }
  CData* GetData() const { return m_pData; }

 protected:
  void OnTrackChanged(CMessage& message);

  CBaseModule* m_pModule;
  CData* m_pData;
};

class Cevent : public CBaseEvent {
 public:
  Cevent(CBaseModule* pModule, CData* pData);
  ~Cevent() override;

  // As CTrack::ReadAdded, for events.
  virtual bool ReadAdded(CMessage& message);
  // MSG_EVENT_MODIFIED; the subscription messages (51, 52) and the event's containers are the
  // event's own.
  virtual void OnMessage(CMessage& message);
  // Uploads the event's container changes; none are kept here.
  virtual void CommitChanges(int64_t /*nTag*/) {}

  virtual void EventAdded(int64_t) {}
  virtual void EventChanged(int64_t) {}

  CBaseModule* GetModule() const { return m_pModule; }
  CData* GetData() const { return m_pData; }

 protected:
  void OnEventChanged(CMessage& message);

  CBaseModule* m_pModule;
  CData* m_pData;
};

class CMerge : public CBaseMerge {
 public:
  CMerge(CBaseModule* pModule, CData* pData);
  ~CMerge() override;

  // As CTrack::ReadAdded, for merges.
  virtual bool ReadAdded(CMessage& message);
  // MSG_MERGE_MODIFIED; rows, subscription and containers (83 to 87, announcements,
  // categories) are the merge's own.
  virtual void OnMessage(CMessage& message);
  // Uploads the merge's rows and container changes; none are kept here.
  virtual void CommitChanges(int64_t /*nTag*/) {}

  virtual void MergeAdded(int64_t) {}
  virtual void MergeChanged(int64_t) {}

  CBaseModule* GetModule() const { return m_pModule; }
  CData* GetData() const { return m_pData; }

 protected:
  void OnMergeChanged(CMessage& message);

  CBaseModule* m_pModule;
  CData* m_pData;
};
