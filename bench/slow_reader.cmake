# The built program's memory while a console asks for much and reads nothing, beside one that reads.
velion_bench(bench_slow_reader SOURCES SlowReaderBench.cpp LIBS velion_kernel)
target_include_directories(bench_slow_reader PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_slow_reader PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(bench_slow_reader VelionCyclingServer)
