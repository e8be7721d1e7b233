velion_test(test_dataclient_data
  SOURCES dataclient/DataClientTest.cpp
  LIBS velion_dataclient)
velion_test(test_dataclient_kernel
  SOURCES dataclient/DataKernelTest.cpp
  LIBS velion_datamanager velion_dataclient)
