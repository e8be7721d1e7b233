# The port threads (serial and TCP/IP), the decoder listen server, the UDP decoder-command
# server and the port list that owns them.
target_sources(velion_decoders PRIVATE
  ports/PollMessageThread.cpp ports/PortOwner.cpp ports/PortSettings.cpp ports/PortProtocol.cpp ports/CommunicationThread.cpp
  ports/SerialThread.cpp ports/SocketThread.cpp ports/ListenThread.cpp ports/DecoderUDPServer.cpp
  ports/ThreadList.cpp)
