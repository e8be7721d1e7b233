#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "datamanager/DMAnnouncement.h"
#include "model/BaseAnnouncementContainer.h"

class CBaseModule;
class CMessage;
class CZBBuffer;

// The announcements of one run or merge in the Data Manager, held while somebody follows that
// object: the twin of the category container (DMCategoryContainer.h) with ids from 0, no log
// lines for the requests, and a time stamp for an announcement added without one.
//
// Requests (read after the owner id, which the owner passes in) and what every client then
// receives through the module's SendToClients, inner id 0 (the sender gets no reply):
//   70  i32 id (ignored), announcement after its id: added under the next id; a timestamp of 0
//       becomes the current time in UTC -> 70: i32 owner id, the announcement (id first)
//   71  i32 id, announcement after its id: read over the one held (0 stays 0) -> 71 likewise
//   72  i32 id: deleted -> 72: i32 owner id, i32 announcement id
// An id not held (71, 72) changes and sends nothing; a request that does not decode whole
// changes nothing (logged as dropped). Save and Load log "%u announcements saved" and
// "%u announcements loaded" (label "datamanager", priority 100).
//
// The module must outlive the container. Everything runs on the Data Manager's thread.
class CDMAnnouncementContainer : public CBaseAnnouncementContainer {
 public:
  explicit CDMAnnouncementContainer(CBaseModule* pModule);
  ~CDMAnnouncementContainer() override;

  int32_t GetNextId() const { return m_nNextId; }
  int GetCount() const { return m_announcements.GetCount(); }
  CDMAnnouncement* Find(int32_t nId) const {
    return static_cast<CDMAnnouncement*>(CBaseAnnouncementContainer::Find(nId));
  }

  // Stores the announcement under its own id; one held under that id is deleted first. The
  // next id moves above the id.
  void Insert(std::unique_ptr<CDMAnnouncement> pAnnouncement);
  // Deletes the announcement held under the id; nothing is logged or announced. False when
  // none is held.
  bool Remove(int32_t nId);

  // 70, 71 or 72 positioned after the owner id. True when the request was applied or names an
  // id not held; false when it was dropped. Other ids: nothing, true.
  bool OnMessage(int32_t nOwnerId, CMessage& message);

  // The blob part: u32 count, then each stored record in id order.
  void Save(CZBBuffer& buffer) const;
  // Reads a blob part without inserting; false (the stream failed) when it does not decode whole.
  static bool Decode(CZBBuffer& buffer, uint32_t nVersion,
                     std::vector<std::unique_ptr<CDMAnnouncement>>& announcements);
  void InsertAll(std::vector<std::unique_ptr<CDMAnnouncement>>& announcements);
  // Decode, then InsertAll.
  bool Load(CZBBuffer& buffer, uint32_t nVersion);
  // The subscription replies' part: u32 count, then each binary form (id first) in id order.
  void Write(CZBBuffer& buffer) const;

  // "Now" in UTC microseconds: the program clock (local time) moved by the time-zone shift.
  static int64_t GetStamp();

 private:
  void Log(const std::string& strText) const;

  CBaseModule* m_pModule;
  int32_t m_nNextId = 0;
};
