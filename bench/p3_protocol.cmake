velion_bench(bench_p3_protocol SOURCES P3ProtocolBench.cpp LIBS velion_decoders)
target_compile_definitions(bench_p3_protocol PRIVATE VELION_TESTDATA="${PROJECT_SOURCE_DIR}/../shared/testdata")
target_include_directories(bench_p3_protocol PRIVATE ${PROJECT_SOURCE_DIR}/tests)
