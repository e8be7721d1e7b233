# The driver views, the driver result view and the stint view.
target_sources(velion_views PRIVATE DriverViews.cpp DriverResultView.cpp)
