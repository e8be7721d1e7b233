velion_test(test_decoder_hardware
  SOURCES decoders/DecoderTonesTest.cpp decoders/PingBoxTest.cpp
  LIBS velion_decoders)
