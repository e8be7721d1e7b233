velion_fuzz(fuzz_log_item SOURCES log_item/fuzz_log_item.cpp LIBS velion_kernel)
