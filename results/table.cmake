# The result table: passing intake, recalculation, flags, and its ordering; the photocell queue;
# the passings held ahead of the clock and their log.
target_sources(velion_results PRIVATE ResultTable.cpp ResultTableOrder.cpp PassingQueue.cpp HeldPassings.cpp
                                      AheadPassingLog.cpp)
