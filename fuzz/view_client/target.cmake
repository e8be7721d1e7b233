velion_fuzz(fuzz_view_client SOURCES view_client/fuzz_view_client.cpp LIBS velion_view_client)
target_include_directories(fuzz_view_client PRIVATE ${PROJECT_SOURCE_DIR}/tests)
