velion_test(test_view_base
  SOURCES views/ViewRowChangesTest.cpp views/CompetitorColumnsTest.cpp views/ViewObserversTest.cpp
  LIBS velion_views)
