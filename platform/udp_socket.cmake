# UDP broadcasts of server discovery.
target_sources(velion_platform PRIVATE UdpSocket.cpp)
