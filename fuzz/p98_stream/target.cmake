velion_fuzz(fuzz_p98_stream SOURCES p98_stream/fuzz_p98_stream.cpp LIBS velion_decoders)
target_include_directories(fuzz_p98_stream PRIVATE ${PROJECT_SOURCE_DIR}/tests)
