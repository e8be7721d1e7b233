# The real capture replayed into the built program as a race, against a hand-worked table.
velion_test(test_capture_replay_program SOURCES results/CaptureReplayProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_results velion_decoders)
target_compile_definitions(test_capture_replay_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
                           VIEW_CONSOLE_PROGRAM="$<TARGET_FILE:view_console>"
                           VELION_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
add_dependencies(test_capture_replay_program VelionCyclingServer view_console)
