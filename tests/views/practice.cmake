velion_test(test_practice_views
  SOURCES views/PracticeViewsTest.cpp
  LIBS velion_views velion_results)
