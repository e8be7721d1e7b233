velion_test(test_result_table SOURCES results/ResultTableTest.cpp LIBS velion_results)
