velion_test(test_kernel_modules
  SOURCES kernel/ModuleRegistryTest.cpp kernel/ModuleContainerTest.cpp
  LIBS velion_kernel)
