velion_test(test_view_reports
  SOURCES views/EventScheduleViewTest.cpp views/PrintViewsTest.cpp views/InfoViewTest.cpp
  LIBS velion_views)
