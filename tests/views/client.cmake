velion_test(test_view_client
  SOURCES views/ZBViewTest.cpp views/ZBViewExportTest.cpp
  LIBS velion_view_client velion_views)
