velion_fuzz(fuzz_dm_runs SOURCES dm_runs/fuzz_dm_runs.cpp LIBS velion_datamanager)
