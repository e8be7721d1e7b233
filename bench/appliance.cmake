velion_bench(bench_appliance SOURCES ApplianceBench.cpp LIBS velion_decoders)
