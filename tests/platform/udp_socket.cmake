velion_test(test_platform_udp SOURCES platform/UdpSocketTest.cpp LIBS velion_platform)
