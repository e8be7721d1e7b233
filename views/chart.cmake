# The lap chart, flag info and leader views of a run.
target_sources(velion_views PRIVATE LapchartView.cpp FlagInfoViews.cpp)
