# The run list: current and default runs, starts and stops, and "Runs.data".
target_sources(velion_datamanager PRIVATE DMRunList.cpp)
