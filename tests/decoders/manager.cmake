velion_test(test_decoder_manager
  SOURCES decoders/DecoderManagerTest.cpp decoders/DecoderManagerKernelTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_decoders velion_dataclient)
