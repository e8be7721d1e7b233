velion_test(test_views_chart
  SOURCES views/LapchartViewTest.cpp
  LIBS velion_views velion_results)
velion_test(test_views_flag_info
  SOURCES views/FlagInfoViewsTest.cpp
  LIBS velion_views velion_results)
velion_test(test_views_chart_kernel
  SOURCES views/ChartViewsKernelTest.cpp
  LIBS velion_views velion_results velion_datamanager velion_dataclient)
