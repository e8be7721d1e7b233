velion_test(test_decoder_state
  SOURCES decoders/DecoderStateTest.cpp decoders/DecoderListConnectTest.cpp
          decoders/DecoderListIntakeTest.cpp decoders/DecoderListTimeTest.cpp
          decoders/DecoderListRequestsTest.cpp decoders/DecoderListKernelTest.cpp decoders/DecoderClockRateTest.cpp
          decoders/DecoderClockKeptTest.cpp decoders/ClockMeasureTest.cpp decoders/TimeScaleTest.cpp
          decoders/DecoderClocksFileTest.cpp
  LIBS velion_decoders)
