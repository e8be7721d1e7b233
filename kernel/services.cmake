target_sources(velion_kernel PRIVATE
  TimerService.cpp HotKeys.cpp KernelConfig.cpp KernelServices.cpp KernelObserver.cpp KernelStartStop.cpp)
# Server links, the connection service and the kernel's link management.
target_sources(velion_kernel PRIVATE LinkProtocol.cpp LinkTable.cpp SocketPair.cpp SocketListener.cpp KernelLinks.cpp
  RefusalLog.cpp)
