# The result-calculation matrix, lap rows, section results and the result messages.
target_sources(velion_results PRIVATE TheMatrix.cpp LapRow.cpp SectionResult.cpp ResultMessages.cpp)
