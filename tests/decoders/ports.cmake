velion_test(test_decoder_ports
  SOURCES decoders/PortThreadTest.cpp decoders/ListenServerTest.cpp decoders/DecoderUDPServerTest.cpp
  LIBS velion_decoders)
