velion_test(test_views_lists
  SOURCES views/RaceDataViewsTest.cpp views/AnnouncementViewTest.cpp views/CategoryViewsTest.cpp views/CompetitorViewsTest.cpp
  LIBS velion_views)
velion_test(test_views_data_kernel
  SOURCES views/DataViewsKernelTest.cpp
  LIBS velion_views velion_results velion_datamanager velion_dataclient)
velion_test(test_views_timekeeper
  SOURCES views/TimekeeperViewsTest.cpp
  LIBS velion_views velion_results)
