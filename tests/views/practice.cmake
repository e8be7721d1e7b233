velion_test(test_practice_views
  SOURCES views/PracticeViewsTest.cpp
  LIBS velion_views velion_results)
velion_test(test_practice_views_capture SOURCES views/PracticeViewsCaptureTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_views velion_results velion_decoders)
