# The practice views over the Result Manager's practice table.
target_sources(velion_views PRIVATE PracticeViews.cpp)
