velion_test(test_model_entities
  SOURCES model/EntityFormsTest.cpp model/SubjectsTest.cpp model/OverridableSubjectsTest.cpp
          model/PassingTest.cpp model/TrackTest.cpp
          model/EventTest.cpp model/SmallEntitiesTest.cpp
          model/EntityStreamTest.cpp
  LIBS velion_model)
