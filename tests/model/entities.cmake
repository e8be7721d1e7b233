velion_test(test_model_entities
  SOURCES model/EntityFormsTest.cpp model/SubjectsTest.cpp model/OverridableSubjectsTest.cpp
          model/PassingTest.cpp
  LIBS velion_model)
