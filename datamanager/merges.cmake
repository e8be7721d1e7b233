# The merges with their stored rows.
target_sources(velion_datamanager PRIVATE DMMerge.cpp DMMergeList.cpp)
