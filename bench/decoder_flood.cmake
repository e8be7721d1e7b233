# The built program under a UDP flood and a decoder that reconnects, with the tests' simulated
# decoders.
velion_bench(bench_decoder_flood SOURCES DecoderFloodBench.cpp ${PROJECT_SOURCE_DIR}/tests/decoders/DecoderSimulator.cpp
  LIBS velion_decoders)
target_include_directories(bench_decoder_flood PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_decoder_flood PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
  VELION_TESTDATA="${VELION_TESTDATA_DIR}")
add_dependencies(bench_decoder_flood VelionCyclingServer)
