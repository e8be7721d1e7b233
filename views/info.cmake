# The information, print and schedule views.
target_sources(velion_views PRIVATE InfoView.cpp PrintViews.cpp EventScheduleView.cpp RunInfoView.cpp)
