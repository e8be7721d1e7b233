#pragma once
#include <cstdint>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "model/BaseAnnouncement.h"

// The announcements of one run or merge, shared by the data manager's container and the
// modules' live copies. The container owns the announcements of its id map; the touched and
// removed lists only link them, as for competitors.
class CBaseAnnouncementContainer {
 public:
  CBaseAnnouncementContainer() = default;
  CBaseAnnouncementContainer(const CBaseAnnouncementContainer&) = delete;
  CBaseAnnouncementContainer& operator=(const CBaseAnnouncementContainer&) = delete;
  virtual ~CBaseAnnouncementContainer();

  CObjectMap<uint32_t, CBaseAnnouncement>& GetAnnouncements() { return m_announcements; }
  const CObjectMap<uint32_t, CBaseAnnouncement>& GetAnnouncements() const { return m_announcements; }
  CObjectVector<CBaseAnnouncement>& GetTouched() { return m_touched; }
  CObjectVector<CBaseAnnouncement>& GetRemoved() { return m_removed; }

  CBaseAnnouncement* Find(int32_t nId) const { return m_announcements.Lookup(static_cast<uint32_t>(nId)); }

 protected:
  CObjectMap<uint32_t, CBaseAnnouncement> m_announcements;
  CObjectVector<CBaseAnnouncement> m_touched;
  CObjectVector<CBaseAnnouncement> m_removed;
};
