velion_test(test_views
  SOURCES views/BaseViewRowTest.cpp views/BaseViewTest.cpp views/ViewGeneratorTest.cpp views/ViewKernelTest.cpp
  LIBS velion_views)
