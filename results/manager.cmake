# The Result Manager module: its live tracks, events, runs and merges over the data client,
# and the result settings.
target_sources(velion_results PRIVATE ResultManager.cpp ResultSettings.cpp RMTrack.cpp RMEvent.cpp RMRun.cpp
                                      RMMerge.cpp)
target_link_libraries(velion_results PUBLIC velion_dataclient)
