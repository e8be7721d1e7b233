# The P3 record codec of the decoders and of server discovery.
target_sources(velion_foundation PRIVATE P3Record.cpp P3Parser.cpp)
