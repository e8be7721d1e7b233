# The result table is driven through the Result Manager the way the table's tests drive it.
velion_bench(bench_result_table SOURCES ResultTableBench.cpp LIBS velion_results GTest::gtest)
target_include_directories(bench_result_table PRIVATE ${PROJECT_SOURCE_DIR}/tests)
