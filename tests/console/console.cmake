# The test console: a program of its own that speaks to a server over a link, keeps client
# views, builds races through the Data Manager and plays the capture's decoder; its tests start
# it against a kernel of the test program and against the built server.
add_executable(view_console console/ViewConsoleMain.cpp console/ViewConsole.cpp console/ConsoleRace.cpp
               console/ConsoleDecoder.cpp decoders/DecoderSimulator.cpp)
target_include_directories(view_console PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(view_console PRIVATE VELION_TESTDATA="${VELION_TESTDATA_DIR}")
target_link_libraries(view_console PRIVATE velion_view_client velion_views velion_results velion_decoders velion_kernel)

velion_test(test_view_console SOURCES console/ViewConsoleTest.cpp LIBS velion_views)
target_compile_definitions(test_view_console PRIVATE VIEW_CONSOLE_PROGRAM="$<TARGET_FILE:view_console>"
                           VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_view_console view_console)

velion_test(test_view_console_program SOURCES console/ViewConsoleProgramTest.cpp LIBS velion_views)
target_compile_definitions(test_view_console_program PRIVATE VIEW_CONSOLE_PROGRAM="$<TARGET_FILE:view_console>"
                           VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_view_console_program view_console VelionCyclingServer)

velion_test(test_slow_console_program
  SOURCES console/SlowConsoleProgramTest.cpp console/ViewConsole.cpp console/ConsoleRace.cpp console/ConsoleDecoder.cpp
          decoders/DecoderSimulator.cpp
  LIBS velion_view_client velion_views velion_results velion_decoders velion_kernel)
target_compile_definitions(test_slow_console_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_slow_console_program VelionCyclingServer)
