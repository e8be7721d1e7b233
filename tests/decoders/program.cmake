# The built program's decoder listen server against careless and hostile peers, beside the
# capture's decoder.
velion_test(test_decoder_program SOURCES decoders/DecoderProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders)
target_compile_definitions(test_decoder_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_decoder_program VelionCyclingServer)
# Passing times over a poor link: the built program with decoders behind the tests' delay relay.
velion_test(test_decoder_link_clock_program SOURCES decoders/DecoderLinkClockProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders velion_datamanager)
target_compile_definitions(test_decoder_link_clock_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_decoder_link_clock_program VelionCyclingServer)
# Decoders whose clocks run at their own rates, step, share a sync group or lose their time base:
# the built program with simulated decoders, straight or behind the tests' delay relay.
velion_test(test_decoder_clock_rate_program SOURCES decoders/DecoderClockRateProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders velion_datamanager)
target_compile_definitions(test_decoder_clock_rate_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_decoder_clock_rate_program VelionCyclingServer)
# A decoder's clock measure across a power cycle, a flapping link and restarts of the server, and
# the shared program clock taken over: the built program with simulated decoders.
velion_test(test_decoder_clock_kept_program SOURCES decoders/DecoderClockKeptProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders velion_datamanager)
target_compile_definitions(test_decoder_clock_kept_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_decoder_clock_kept_program VelionCyclingServer)
# DecoderClocks.dat across a stop: after the computer slept (a time namespace), or damaged.
velion_test(test_decoder_clock_file_program SOURCES decoders/DecoderClockFileProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders velion_datamanager)
target_compile_definitions(test_decoder_clock_file_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_decoder_clock_file_program VelionCyclingServer)
