velion_test(test_p3_codec SOURCES foundation/P3CodecTest.cpp LIBS velion_foundation)
