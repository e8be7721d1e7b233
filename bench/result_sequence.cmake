# A race day with a flag timed ahead, through the Result Manager with its views, as the table's
# and the views' tests drive it.
velion_bench(bench_result_sequence SOURCES ResultSequenceBench.cpp LIBS velion_views velion_results GTest::gtest)
target_include_directories(bench_result_sequence PRIVATE ${PROJECT_SOURCE_DIR}/tests)
