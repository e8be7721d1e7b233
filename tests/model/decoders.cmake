velion_test(test_model_decoders
  SOURCES model/DecoderRecordsTest.cpp
  LIBS velion_model)
