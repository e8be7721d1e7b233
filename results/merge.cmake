# Merged classifications: the definition, the filters, the combining and ranking of rows, and
# the live merge that computes them in steps.
target_sources(velion_results PRIVATE MergeDefinition.cpp MergeFilter.cpp MergeCalculation.cpp MergeTable.cpp)
