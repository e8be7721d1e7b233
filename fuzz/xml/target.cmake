velion_fuzz(fuzz_xml SOURCES xml/fuzz_xml.cpp LIBS velion_foundation)
