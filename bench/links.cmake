velion_bench(bench_links SOURCES LinkBench.cpp LIBS velion_kernel)
