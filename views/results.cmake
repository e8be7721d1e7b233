# The result views of a run.
target_sources(velion_views PRIVATE ResultView.cpp)
