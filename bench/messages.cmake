velion_bench(bench_messages SOURCES MessagesBench.cpp LIBS velion_kernel)
