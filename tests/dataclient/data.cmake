velion_test(test_dataclient_data
  SOURCES dataclient/DataClientTest.cpp
  LIBS velion_dataclient)
