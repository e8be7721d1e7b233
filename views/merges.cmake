# The merge results and merge info views over the data client's merges.
target_sources(velion_views PRIVATE MergeViews.cpp)
