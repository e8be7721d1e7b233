target_sources(velion_platform PRIVATE FileTransfer.cpp)
