velion_test(test_results_laps
  SOURCES results/MatrixTest.cpp results/LapRowTest.cpp results/SectionResultTest.cpp
          results/ResultMessagesTest.cpp results/ResultTimeTest.cpp
  LIBS velion_results)
velion_test(test_results_rows SOURCES results/ResultRowTest.cpp LIBS velion_results)
velion_test(test_results_kernel SOURCES results/MatrixKernelTest.cpp LIBS velion_results)
velion_test(test_result_manager SOURCES results/ResultManagerTest.cpp LIBS velion_results)
velion_test(test_result_manager_kernel SOURCES results/ResultManagerKernelTest.cpp
  LIBS velion_results velion_datamanager)
velion_test(test_result_manager_program SOURCES results/ResultManagerProgramTest.cpp LIBS velion_kernel)
target_compile_definitions(test_result_manager_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
                           VIEW_CONSOLE_PROGRAM="$<TARGET_FILE:view_console>")
add_dependencies(test_result_manager_program view_console VelionCyclingServer)
velion_test(test_practice_table SOURCES results/PracticeTableTest.cpp results/PracticeInfoTest.cpp
          results/PracticeRowIndexTest.cpp
  LIBS velion_results)
velion_test(test_practice_capture SOURCES results/PracticeCaptureTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_results velion_decoders)
velion_test(test_practice_program SOURCES results/PracticeProgramTest.cpp LIBS velion_kernel)
target_compile_definitions(test_practice_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_practice_program VelionCyclingServer)
