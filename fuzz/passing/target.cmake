velion_fuzz(fuzz_passing SOURCES passing/fuzz_passing.cpp LIBS velion_model)
