velion_fuzz(fuzz_devices_file SOURCES devices_file/fuzz_devices_file.cpp LIBS velion_decoders)
target_include_directories(fuzz_devices_file PRIVATE ${PROJECT_SOURCE_DIR}/tests)
