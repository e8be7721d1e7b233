velion_test(test_kernel_services
  SOURCES kernel/TimerServiceTest.cpp kernel/HotKeysTest.cpp kernel/KernelConfigTest.cpp
          kernel/KernelServicesTest.cpp
  LIBS velion_kernel)
