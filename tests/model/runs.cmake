velion_test(test_model_runs
  SOURCES model/RunFormsTest.cpp
  LIBS velion_model)
