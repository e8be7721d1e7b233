velion_test(test_dataclient_data
  SOURCES dataclient/DataClientTest.cpp
  LIBS velion_dataclient)
velion_test(test_dataclient_kernel
  SOURCES dataclient/DataKernelTest.cpp
  LIBS velion_datamanager velion_dataclient)
velion_test(test_dataclient_mirrors
  SOURCES dataclient/MirrorContainersTest.cpp
  LIBS velion_dataclient)
