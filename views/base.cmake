# The row-change lists, the competitor column block and the result view base.
target_sources(velion_views PRIVATE ViewRowChanges.cpp CompetitorColumns.cpp BaseResultView.cpp)
