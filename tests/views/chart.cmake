velion_test(test_views_chart
  SOURCES views/LapchartViewTest.cpp
  LIBS velion_views velion_results)
