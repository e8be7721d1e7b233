velion_test(test_decoder_appliance
  SOURCES decoders/ApplianceStandInTest.cpp decoders/ApplianceConnectorTest.cpp
          decoders/VirtualDecoderManagerKernelTest.cpp
  LIBS velion_decoders)
velion_test(test_decoder_appliance_data
  SOURCES decoders/ApplianceDataManagerTest.cpp decoders/ApplianceStartTest.cpp
  LIBS velion_decoders velion_datamanager)
