velion_test(test_decoder_ports
  SOURCES decoders/PortThreadTest.cpp
  LIBS velion_decoders)
