target_sources(velion_model PRIVATE
  DMDecoder.cpp DMPingBox.cpp DecoderExtended.cpp QXAppliance.cpp DMPort.cpp
  DMCommObserver.cpp DecoderListLog.cpp DMPortList.cpp DMDecoderList.cpp StoredPassings.cpp)
