velion_fuzz(fuzz_view_requests SOURCES view_requests/fuzz_view_requests.cpp LIBS velion_views)
target_include_directories(fuzz_view_requests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
