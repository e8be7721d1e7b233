velion_test(test_decoder_ports
  SOURCES decoders/PortThreadTest.cpp decoders/ListenServerTest.cpp decoders/DecoderUDPServerTest.cpp
          decoders/PortListKernelTest.cpp
  LIBS velion_decoders)
