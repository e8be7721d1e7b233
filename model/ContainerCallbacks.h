#pragma once
#include <cstdint>

// How a competitor, announcement or category container tells its owner (an event, run or
// merge) that it has applied a received change; each call carries the tag of the message that
// caused it. The containers themselves belong to the data manager and the module-side client.
// Every callback does nothing by default. "Loaded" follows the reading of a whole set.

class CCompetitorContainerCallback {
 public:
  virtual ~CCompetitorContainerCallback() = default;
  virtual void OnCompetitorsAdded(int64_t) {}
  virtual void OnCompetitorsModified(int64_t) {}
  virtual void OnCompetitorsRemoved(int64_t) {}
};

class CAnnouncementContainerCallback {
 public:
  virtual ~CAnnouncementContainerCallback() = default;
  virtual void OnAnnouncementsLoaded(int64_t) {}
  virtual void OnAnnouncementsAdded(int64_t) {}
  virtual void OnAnnouncementsModified(int64_t) {}
  virtual void OnAnnouncementsRemoved(int64_t) {}
};

class CCategoryContainerCallback {
 public:
  virtual ~CCategoryContainerCallback() = default;
  virtual void OnCategoriesLoaded(int64_t) {}
  virtual void OnCategoriesAdded(int64_t) {}
  virtual void OnCategoriesModified(int64_t) {}
  virtual void OnCategoriesRemoved(int64_t) {}
};
