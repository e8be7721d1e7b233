velion_test(test_view_base
  SOURCES views/ViewRowChangesTest.cpp
  LIBS velion_views)
