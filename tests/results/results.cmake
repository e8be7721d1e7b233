velion_test(test_results_laps
  SOURCES results/MatrixTest.cpp results/LapRowTest.cpp results/SectionResultTest.cpp
          results/ResultMessagesTest.cpp results/ResultTimeTest.cpp
  LIBS velion_results)
velion_test(test_results_rows SOURCES results/ResultRowTest.cpp LIBS velion_results)
velion_test(test_results_kernel SOURCES results/MatrixKernelTest.cpp LIBS velion_results)
velion_test(test_result_manager SOURCES results/ResultManagerTest.cpp LIBS velion_results)
velion_test(test_result_manager_kernel SOURCES results/ResultManagerKernelTest.cpp
  LIBS velion_results velion_datamanager)
