velion_test(test_package
  SOURCES kernel/PackageTest.cpp kernel/SocketLayerTest.cpp kernel/CrashReportTest.cpp
          kernel/LoggingThreadTest.cpp
  LIBS velion_kernel)
