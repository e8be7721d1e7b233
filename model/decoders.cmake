target_sources(velion_model PRIVATE
  DMDecoder.cpp DMPingBox.cpp DecoderExtended.cpp QXAppliance.cpp DMPort.cpp)
