target_sources(velion_platform PRIVATE Semaphore.cpp)
