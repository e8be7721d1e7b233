#pragma once
#include <cstdint>
#include <string>

class CBaseField;
class CMerge;
class CRun;
class CTrack;
class Cevent;

// What a module that hosts a data client (CData) hears of its copy of the Data Manager's
// data. Every operation does nothing by default, so a module overrides only what it needs.
// The client calls it on the owning module's thread; objects passed in belong to the client.
class CDataCallback {
 public:
  virtual ~CDataCallback() = default;

  // The Data Manager refused the protocol version.
  virtual void OnRefused() {}
  // The hello was accepted; the client asks for the snapshot next.
  virtual void OnConnected() {}
  // The Data Manager said goodbye or went away, or the client leaves it for another one;
  // called before the copy is cleared.
  virtual void OnDisconnected() {}
  // The whole snapshot was applied.
  virtual void OnAllDataLoaded() {}
  // A new live object is about to be filed (a track after its id was read).
  virtual void OnTrackAdded(CTrack*) {}
  // A whole list of that kind was read (snapshot or full list).
  virtual void OnTracksLoaded() {}
  virtual void OnEventAdded(Cevent*) {}
  virtual void OnEventsLoaded() {}
  virtual void OnRunAdded(CRun*) {}
  virtual void OnRunsLoaded() {}
  // The current run was set again: the run when it is started (flag 0x2), else null.
  virtual void OnCurrentRun(CRun*) {}
  // A run dropped the passings it had loaded.
  virtual void OnRunPassingsCleared(CRun*) {}
  virtual void OnMergeAdded(CMerge*) {}
  virtual void OnMergesLoaded() {}
  // Field definitions of a list kind (0 tracks, 1 events, 2 runs, 3 competitors): after the
  // definition was appended or read; a removal is told with the position, before the
  // definition is deleted.
  virtual void OnFieldAdded(uint32_t /*nKind*/, CBaseField*) {}
  virtual void OnFieldModified(uint32_t /*nKind*/, CBaseField*) {}
  virtual void OnFieldRemoved(uint32_t /*nKind*/, uint32_t /*nIndex*/) {}
  // Answers of the Data Manager to the client's backup, import and export requests.
  virtual void OnBackupDone() {}
  virtual void OnXmlImported(uint32_t /*nEventId*/) {}
  virtual void OnXmlExported(uint32_t /*nEventId*/, std::string /*strXml*/) {}
};
