# The result table's timed run events: automatic finish, handicap and time-trial starts, primes.
velion_test(test_result_table_flags SOURCES results/ResultTableFlagsTest.cpp LIBS velion_results)
