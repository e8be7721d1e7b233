target_sources(velion_platform PRIVATE SharedMemory.cpp Interfaces.cpp TimeZone.cpp CrashHandler.cpp SingleInstance.cpp)
# Crash reports name the functions of their stack frames from the program's dynamic symbols.
target_link_options(velion_platform INTERFACE -rdynamic)
