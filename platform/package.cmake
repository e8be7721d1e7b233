target_sources(velion_platform PRIVATE SharedMemory.cpp Interfaces.cpp TimeZone.cpp)
