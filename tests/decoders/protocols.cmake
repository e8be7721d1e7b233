velion_test(test_decoder_protocols
  SOURCES decoders/DecoderChannelTest.cpp decoders/P3ProtocolRecordsTest.cpp decoders/P3ProtocolCommandsTest.cpp
          decoders/ProtocolLogTest.cpp decoders/DecoderKernelTest.cpp
  LIBS velion_decoders)
