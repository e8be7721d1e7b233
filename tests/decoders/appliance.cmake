velion_test(test_decoder_appliance
  SOURCES decoders/ApplianceStandInTest.cpp
  LIBS velion_decoders)
