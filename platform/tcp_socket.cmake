# TCP connections and listeners with poll-based time-outs, and the allow-list of peer addresses.
target_sources(velion_platform PRIVATE TcpSocket.cpp AddressFilter.cpp Memory.cpp)
