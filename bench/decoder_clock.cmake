# The built program's passing times over poor links, through the tests' delay relay and
# simulated decoders.
velion_bench(bench_decoder_clock SOURCES DecoderClockBench.cpp ${PROJECT_SOURCE_DIR}/tests/decoders/DecoderSimulator.cpp
  LIBS velion_decoders velion_datamanager)
target_include_directories(bench_decoder_clock PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_decoder_clock PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
  VELION_TESTDATA="${VELION_TESTDATA_DIR}")
add_dependencies(bench_decoder_clock VelionCyclingServer)
