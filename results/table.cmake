# The result table: passing intake, recalculation, flags, and its ordering; the photocell queue.
target_sources(velion_results PRIVATE ResultTable.cpp ResultTableOrder.cpp PassingQueue.cpp)
