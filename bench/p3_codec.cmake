velion_bench(bench_p3_codec SOURCES P3CodecBench.cpp LIBS velion_foundation)
target_compile_definitions(bench_p3_codec PRIVATE VELION_TESTDATA="${PROJECT_SOURCE_DIR}/../shared/testdata")
