# The File Server module (id 1).
target_sources(velion_kernel PRIVATE WebFileManager.cpp)
