velion_fuzz(fuzz_p3_protocol SOURCES p3_protocol/fuzz_p3_protocol.cpp LIBS velion_decoders)
target_include_directories(fuzz_p3_protocol PRIVATE ${PROJECT_SOURCE_DIR}/tests)
