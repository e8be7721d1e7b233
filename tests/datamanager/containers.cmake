velion_test(test_dm_containers
  SOURCES datamanager/DMRecordsTest.cpp datamanager/DMCompetitorContainerTest.cpp
          datamanager/DMCategoryAnnouncementTest.cpp datamanager/DMFieldListsTest.cpp
          datamanager/DMBlobCodecTest.cpp datamanager/DMTrackTest.cpp
  LIBS velion_datamanager)
