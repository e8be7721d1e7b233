# The P98 protocol's installation setting and what its objects share.
target_sources(velion_decoders PRIVATE p98/P98Settings.cpp p98/P98Shared.cpp)
