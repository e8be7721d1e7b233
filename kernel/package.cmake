target_sources(velion_kernel PRIVATE
  Package.cpp SocketLayer.cpp LogFile.cpp CrashReport.cpp LogItem.cpp LoggingThread.cpp)
