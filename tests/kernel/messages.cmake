velion_test(test_messages
  SOURCES kernel/MessageTest.cpp kernel/MessageIdsTest.cpp kernel/MessageQueueTest.cpp
          kernel/ClientListTest.cpp kernel/ModuleLogTest.cpp
  LIBS velion_kernel)
