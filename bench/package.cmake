velion_bench(bench_package SOURCES PackageBench.cpp LIBS velion_kernel)
