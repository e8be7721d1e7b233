# The P98 protocol object, its installation setting and what its objects share.
target_sources(velion_decoders PRIVATE p98/P98Protocol.cpp p98/P98Settings.cpp p98/P98Shared.cpp)
