velion_test(test_view_base
  SOURCES views/ViewRowChangesTest.cpp views/CompetitorColumnsTest.cpp views/ViewObserversTest.cpp
  LIBS velion_views)
velion_test(test_view_result_base
  SOURCES views/BaseResultViewTest.cpp
  LIBS velion_views velion_results)
velion_test(test_view_result_seam
  SOURCES views/ResultViewSeamTest.cpp
  LIBS velion_views velion_results)
velion_test(test_view_slow_console
  SOURCES views/SlowConsoleTest.cpp
  LIBS velion_view_client velion_views)
