velion_test(test_decoder_state
  SOURCES decoders/DecoderStateTest.cpp
  LIBS velion_decoders)
