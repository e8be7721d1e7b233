velion_test(test_views_lists
  SOURCES views/RaceDataViewsTest.cpp
  LIBS velion_views)
