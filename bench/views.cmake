velion_bench(bench_views SOURCES ViewsBench.cpp LIBS velion_views)
