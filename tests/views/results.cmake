velion_test(test_view_results
  SOURCES views/ResultViewTest.cpp
  LIBS velion_views velion_results)
