velion_bench(bench_kernel SOURCES KernelBench.cpp LIBS velion_kernel)
