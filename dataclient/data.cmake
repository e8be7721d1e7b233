# The client of the Data Manager that other modules host, with its mirrors and passing lists.
target_sources(velion_dataclient PRIVATE BaseDataComm.cpp Data.cpp DataChanges.cpp DataMessages.cpp MirrorContainers.cpp Mirrors.cpp
                                         PassingList.cpp)
