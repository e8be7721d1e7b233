velion_test(test_model_competitors
  SOURCES model/CompetitorFormsTest.cpp
  LIBS velion_model)
