# The at-the-line view of a run.
target_sources(velion_views PRIVATE AtTheLineView.cpp)
