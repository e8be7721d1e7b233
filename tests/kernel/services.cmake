velion_test(test_kernel_services
  SOURCES kernel/TimerServiceTest.cpp kernel/HotKeysTest.cpp kernel/KernelConfigTest.cpp
          kernel/KernelServicesTest.cpp kernel/KernelObserverTest.cpp kernel/KernelStartStopTest.cpp
  LIBS velion_kernel)
