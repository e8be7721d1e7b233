velion_test(test_discovery_time
  SOURCES kernel/DiscoveryTest.cpp kernel/TimeServerTest.cpp kernel/DiscoveryAndTimeKernelTest.cpp
  LIBS velion_kernel)
