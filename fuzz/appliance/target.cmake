velion_fuzz(fuzz_appliance SOURCES appliance/fuzz_appliance.cpp LIBS velion_decoders)
