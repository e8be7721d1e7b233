velion_bench(bench_ports SOURCES PortsBench.cpp LIBS velion_decoders)
target_include_directories(bench_ports PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/decoders)
