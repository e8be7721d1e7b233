# Computers, processes and the module registry; module container and module interface; the
# kernel thread's routing and requests.
target_sources(velion_kernel PRIVATE
  KernelIdentity.cpp KernelInfo.cpp NGSModule.cpp NGSSettings.cpp BaseModule.cpp ModuleContainer.cpp
  Process.cpp Computer.cpp Kernel.cpp KernelThread.cpp)
