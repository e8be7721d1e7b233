velion_test(test_model_entities
  SOURCES model/EntityFormsTest.cpp
  LIBS velion_model)
