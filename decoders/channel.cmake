# The protocol base, the owner it posts to and the decoder channel's layouts.
target_sources(velion_decoders PRIVATE BaseProtocol.cpp ProtocolOwner.cpp)
