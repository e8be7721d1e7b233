velion_test(test_server_program SOURCES app/ServerProgramTest.cpp app/PassingsProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders)
target_compile_definitions(test_server_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
                                                   VELION_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(test_server_program VelionCyclingServer)
velion_test(test_server_tray SOURCES app/TrayIconTest.cpp LIBS velion_app)
target_compile_definitions(test_server_tray PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
velion_test(test_server_modules SOURCES app/ServerModulesTest.cpp LIBS velion_app)
# Many decoders new to the server at once, through the built program.
velion_test(test_new_decoders_program SOURCES app/NewDecodersProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders)
target_compile_definitions(test_new_decoders_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_new_decoders_program VelionCyclingServer)
# The tests' delay relay, on which the program tests build their poor links.
velion_test(test_delay_relay SOURCES app/DelayRelayTest.cpp LIBS velion_platform)
