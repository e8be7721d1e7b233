target_sources(velion_platform PRIVATE AtomicFile.cpp)
