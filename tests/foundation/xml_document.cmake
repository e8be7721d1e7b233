velion_test(test_xml_document
  SOURCES foundation/XMLDocumentParserTest.cpp foundation/XMLDocumentNavigationTest.cpp
          foundation/XMLDocumentEditingTest.cpp foundation/XMLDocumentFilesTest.cpp
  LIBS velion_foundation)
