velion_test(test_atomic_file SOURCES platform/AtomicFileTest.cpp LIBS velion_platform)
