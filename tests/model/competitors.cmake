velion_test(test_model_competitors
  SOURCES model/CompetitorFormsTest.cpp model/CompetitorTest.cpp
  LIBS velion_model)
