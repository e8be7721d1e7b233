velion_test(test_results_laps
  SOURCES results/MatrixTest.cpp results/LapRowTest.cpp results/SectionResultTest.cpp
          results/ResultMessagesTest.cpp
  LIBS velion_results)
