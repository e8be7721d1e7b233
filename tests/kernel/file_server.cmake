velion_test(test_file_server SOURCES kernel/WebFileManagerTest.cpp LIBS velion_kernel)
