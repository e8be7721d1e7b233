# Merged classifications: the definition, the filters, and the combining and ranking of rows.
target_sources(velion_results PRIVATE MergeDefinition.cpp MergeFilter.cpp MergeCalculation.cpp)
