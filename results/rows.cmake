# Result rows with their driver results and stints.
target_sources(velion_results PRIVATE ResultRow.cpp DriverResult.cpp TrackResult.cpp)
