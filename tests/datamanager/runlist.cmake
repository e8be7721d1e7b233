velion_test(test_dm_runlist SOURCES datamanager/DMRunListTest.cpp datamanager/RunListKernelTest.cpp
  LIBS velion_datamanager)
