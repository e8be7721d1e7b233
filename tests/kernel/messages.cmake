velion_test(test_messages
  SOURCES kernel/MessageTest.cpp kernel/MessageIdsTest.cpp kernel/MessageQueueTest.cpp
  LIBS velion_kernel)
