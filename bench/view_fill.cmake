# Large views opened on a big race through the Result Manager, driven the way its tests drive it.
velion_bench(bench_view_fill SOURCES ViewFillBench.cpp LIBS velion_views velion_results GTest::gtest)
target_include_directories(bench_view_fill PRIVATE ${PROJECT_SOURCE_DIR}/tests)
