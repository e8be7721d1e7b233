target_sources(velion_model PRIVATE
  Subjects.cpp OverridableSubjects.cpp
  BaseTimeline.cpp BaseSection.cpp BaseTrack.cpp BaseEvent.cpp
  BasePassing.cpp BaseField.cpp BaseAnnouncement.cpp BaseRange.cpp)
