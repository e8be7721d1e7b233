velion_test(test_view_lap_results
  SOURCES views/ResultOfLapViewTest.cpp
  LIBS velion_views velion_results)
velion_test(test_view_debug_lap
  SOURCES views/DebugLapViewTest.cpp
  LIBS velion_views velion_results)
velion_test(test_view_lap_results_kernel
  SOURCES views/ResultOfLapViewKernelTest.cpp
  LIBS velion_views velion_results velion_datamanager)
