# The Data Manager module: its lifecycle, the data protocol's dispatch and the list slots.
target_sources(velion_datamanager PRIVATE DataManager.cpp DataManagerDispatch.cpp DataManagerFields.cpp DataManagerBlobs.cpp DataProtocol.cpp DMList.cpp
                                          DMListFactory.cpp)
# The passing file, the run objects and the runs' passing intake.
target_sources(velion_datamanager PRIVATE DMPassing.cpp DMPassingList.cpp DMRange.cpp DMRun.cpp)
# The module's walks, lookups and deletions of single objects.
target_sources(velion_datamanager PRIVATE DataManagerLookups.cpp)
