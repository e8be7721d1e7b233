# The appliance mode: the appliance library's stand-in, the connector and the Virtual Decoder
# Manager.
target_sources(velion_decoders PRIVATE
  appliance/QXRecord.cpp appliance/QXStandIn.cpp appliance/SDKDecoder.cpp
  appliance/QXConnector.cpp appliance/QXConnectorDecoders.cpp appliance/QXConnectorPassings.cpp
  appliance/VirtualDecoderManager.cpp)
