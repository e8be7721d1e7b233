velion_test(test_texts
  SOURCES foundation/TimeTextTest.cpp foundation/NumberFormatTest.cpp foundation/IdTextTest.cpp
          foundation/GeneralTextTest.cpp foundation/LanguagesTest.cpp
  LIBS velion_foundation)
