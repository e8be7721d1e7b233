velion_fuzz(fuzz_p3_stream SOURCES p3_stream/fuzz_p3_stream.cpp LIBS velion_foundation)
