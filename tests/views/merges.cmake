velion_test(test_merge_views
  SOURCES views/MergeViewsTest.cpp
  LIBS velion_views velion_results)
velion_test(test_merge_views_kernel
  SOURCES views/MergeViewsKernelTest.cpp
  LIBS velion_views velion_results velion_datamanager velion_dataclient)
