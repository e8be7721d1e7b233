velion_test(test_model_runs
  SOURCES model/RunFormsTest.cpp model/ChangeRecordsTest.cpp model/RunTest.cpp model/RunKernelTest.cpp
  LIBS velion_model)
