velion_test(test_view_at_the_line
  SOURCES views/AtTheLineViewTest.cpp
  LIBS velion_views velion_results)
velion_test(test_view_results_kernel
  SOURCES views/ResultViewKernelTest.cpp
  LIBS velion_views velion_results velion_datamanager velion_decoders)
