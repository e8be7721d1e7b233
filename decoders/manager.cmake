# The Decoder Manager module (module 3) with Devices.dat and its record log.
target_sources(velion_decoders PRIVATE manager/DecoderManager.cpp manager/DecoderManagerDevices.cpp
               manager/DevicesFile.cpp manager/RepeatedLines.cpp)
