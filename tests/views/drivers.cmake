velion_test(test_view_drivers
  SOURCES views/DriverResultViewTest.cpp
  LIBS velion_views velion_results)
