target_sources(velion_platform PRIVATE FileSystem.cpp)
