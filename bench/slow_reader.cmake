# The built program's memory while a console asks for much and reads nothing, beside one that
# reads; and a console that reads slowly through a bunch race, beside one that reads at once.
velion_bench(bench_slow_reader SOURCES SlowReaderBench.cpp ${PROJECT_SOURCE_DIR}/tests/console/ViewConsole.cpp
             ${PROJECT_SOURCE_DIR}/tests/console/ConsoleRace.cpp ${PROJECT_SOURCE_DIR}/tests/console/ConsoleDecoder.cpp
             ${PROJECT_SOURCE_DIR}/tests/decoders/DecoderSimulator.cpp
             LIBS velion_view_client velion_views velion_results velion_decoders velion_kernel)
target_include_directories(bench_slow_reader PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_slow_reader PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
                           VELION_TESTDATA="${VELION_TESTDATA_DIR}")
add_dependencies(bench_slow_reader VelionCyclingServer)
