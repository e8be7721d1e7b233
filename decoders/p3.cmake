# The P3 protocol object on top of the P3 record codec.
target_sources(velion_decoders PRIVATE p3/P3Protocol.cpp p3/P3Settings.cpp)
