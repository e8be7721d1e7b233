velion_test(test_kernel_modules
  SOURCES kernel/ModuleRegistryTest.cpp kernel/ModuleContainerTest.cpp kernel/BaseModuleTest.cpp
          kernel/KernelRoutingTest.cpp
  LIBS velion_kernel)
