velion_test(test_view_drivers
  SOURCES views/DriverViewsTest.cpp views/DriverResultViewTest.cpp
  LIBS velion_views velion_results)
velion_test(test_view_drivers_kernel
  SOURCES views/DriverViewsKernelTest.cpp
  LIBS velion_views velion_results velion_datamanager velion_dataclient)
