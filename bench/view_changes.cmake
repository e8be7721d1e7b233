# Lap passings on the built server while consoles follow the race's results over their links.
velion_bench(bench_view_changes SOURCES ViewChangesBench.cpp ${PROJECT_SOURCE_DIR}/tests/console/ViewConsole.cpp
             ${PROJECT_SOURCE_DIR}/tests/console/ConsoleRace.cpp ${PROJECT_SOURCE_DIR}/tests/console/ConsoleDecoder.cpp
             ${PROJECT_SOURCE_DIR}/tests/decoders/DecoderSimulator.cpp
             LIBS velion_view_client velion_views velion_results velion_decoders velion_kernel)
target_include_directories(bench_view_changes PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_view_changes PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
                           VELION_TESTDATA="${VELION_TESTDATA_DIR}")
add_dependencies(bench_view_changes VelionCyclingServer)
