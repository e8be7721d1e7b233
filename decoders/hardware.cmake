# The decoders' tune file and the ping boxes they report.
target_sources(velion_decoders PRIVATE DecoderTones.cpp PingBox.cpp)
