velion_test(test_dataclient_dmcomm
  SOURCES dataclient/DMCommTest.cpp dataclient/DMCommKernelTest.cpp
  LIBS velion_dataclient)
