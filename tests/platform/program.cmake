velion_test(test_platform_program SOURCES platform/ProgramSupportTest.cpp LIBS velion_platform ZLIB::ZLIB)
