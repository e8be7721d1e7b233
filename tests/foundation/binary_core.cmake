velion_test(test_binary_core
  SOURCES foundation/ZBBufferTest.cpp foundation/ParametersTest.cpp foundation/ZBObjectTest.cpp
          foundation/ChecksumsTest.cpp foundation/ObjectContainersTest.cpp
  LIBS velion_foundation)
