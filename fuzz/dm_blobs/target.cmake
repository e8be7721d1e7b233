velion_fuzz(fuzz_dm_blobs SOURCES dm_blobs/fuzz_dm_blobs.cpp LIBS velion_datamanager)
