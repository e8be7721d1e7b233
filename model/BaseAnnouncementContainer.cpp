/*
 * Empties the link lists before the map deletes the announcements they point to.
 */
#include "model/BaseAnnouncementContainer.h"

CBaseAnnouncementContainer::~CBaseAnnouncementContainer() {
  m_touched.RemoveAll();
  m_removed.RemoveAll();
  m_announcements.DeleteAll();
}
