# Server discovery and the time service with the kernel's clock synchronisation.
target_sources(velion_kernel PRIVATE UDPServer.cpp TimeServer.cpp DiscoveryAndTime.cpp)
