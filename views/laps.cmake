# The result-of-lap and debug-lap views of a run.
target_sources(velion_views PRIVATE LapResultViews.cpp DebugLapView.cpp)
