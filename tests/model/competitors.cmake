velion_test(test_model_competitors
  SOURCES model/CompetitorFormsTest.cpp model/CompetitorTest.cpp model/CategoryTest.cpp
          model/CompetitorContainerTest.cpp model/MergeTest.cpp model/RunCategoriesTest.cpp
  LIBS velion_model)
