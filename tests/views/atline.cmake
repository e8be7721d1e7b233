velion_test(test_view_at_the_line
  SOURCES views/AtTheLineViewTest.cpp
  LIBS velion_views velion_results)
