target_sources(velion_kernel PRIVATE
  TimerService.cpp HotKeys.cpp KernelConfig.cpp KernelServices.cpp KernelObserver.cpp KernelStartStop.cpp)
