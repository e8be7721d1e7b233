velion_test(test_model_decoders
  SOURCES model/DecoderRecordsTest.cpp model/DecoderListsTest.cpp model/DecoderListsKernelTest.cpp
  LIBS velion_model)
