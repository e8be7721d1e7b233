velion_bench(bench_texts SOURCES TextsBench.cpp LIBS velion_foundation)
