velion_test(test_kernel_modules
  SOURCES kernel/ModuleRegistryTest.cpp
  LIBS velion_kernel)
