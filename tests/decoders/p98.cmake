velion_test(test_decoder_p98
  SOURCES decoders/P98ProtocolLinesTest.cpp decoders/P98ProtocolCommandsTest.cpp
          decoders/P98KernelTest.cpp decoders/P98ProtocolTimeTest.cpp
  LIBS velion_decoders)
