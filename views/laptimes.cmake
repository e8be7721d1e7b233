# The competitor filter option and the lap time views of a run.
target_sources(velion_views PRIVATE CompetitorFilter.cpp LapListView.cpp LapTimeViews.cpp)
