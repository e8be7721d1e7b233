target_sources(velion_kernel PRIVATE
  Message.cpp MessageIds.cpp NGSMessageQueue.cpp NGSMessageThread.cpp ClientList.cpp
  ZBLogWriter.cpp LinkBacklog.cpp)
target_link_libraries(velion_kernel PUBLIC velion_platform)
