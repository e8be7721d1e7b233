velion_test(test_view_reports
  SOURCES views/EventScheduleViewTest.cpp
  LIBS velion_views)
