velion_fuzz(fuzz_links SOURCES links/fuzz_links.cpp LIBS velion_kernel)
