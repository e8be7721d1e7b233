# The race data lists, competitors, categories, announcements, unrelated transponders and
# the sequencer.
target_sources(velion_views PRIVATE DataClientViewData.cpp RaceDataViews.cpp AnnouncementView.cpp CategoryViews.cpp CompetitorViews.cpp TimekeeperViews.cpp)
