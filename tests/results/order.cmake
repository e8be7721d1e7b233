# The result table's ordering, positions, gaps and classification.
velion_test(test_results_order SOURCES results/ResultOrderTest.cpp LIBS velion_results)
velion_test(test_results_order_table SOURCES results/ResultOrderTableTest.cpp LIBS velion_results)
