velion_test(test_kernel_links
  SOURCES kernel/LinkProtocolTest.cpp kernel/LinkBacklogTest.cpp kernel/ServerLinkTest.cpp kernel/KernelLinksTest.cpp
  LIBS velion_kernel)
