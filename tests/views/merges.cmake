velion_test(test_merge_views
  SOURCES views/MergeViewsTest.cpp
  LIBS velion_views velion_results)
