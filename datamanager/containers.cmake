# Competitors, categories, announcements and merge rows with their containers, the blob codec
# of the key/value store, and the field definitions with the field file's content.
target_sources(velion_datamanager PRIVATE
  DMCompetitor.cpp DMField.cpp DMFieldList.cpp DMFieldLists.cpp DMRequestLog.cpp
  DMCompetitorContainer.cpp DMCategory.cpp DMCategoryContainer.cpp
  DMAnnouncement.cpp DMAnnouncementContainer.cpp DMMergeRow.cpp DMBlobCodec.cpp
  DMTrack.cpp DMTrackList.cpp DMEvent.cpp DMEventList.cpp)
