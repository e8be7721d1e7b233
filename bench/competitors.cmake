velion_bench(bench_competitors SOURCES CompetitorBench.cpp LIBS velion_model)
