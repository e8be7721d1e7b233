# The client of the decoder module that other modules host.
target_sources(velion_dataclient PRIVATE DMComm.cpp)
