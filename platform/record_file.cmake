target_sources(velion_platform PRIVATE RecordFile.cpp)
