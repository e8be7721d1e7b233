velion_test(test_decoder_manager
  SOURCES decoders/DecoderManagerTest.cpp decoders/DecoderManagerKernelTest.cpp decoders/DecoderSimulator.cpp
          decoders/DecoderTimeProgramTest.cpp
  LIBS velion_decoders velion_dataclient velion_datamanager)
target_compile_definitions(test_decoder_manager PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_decoder_manager VelionCyclingServer)
