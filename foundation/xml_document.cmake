target_sources(velion_foundation PRIVATE
  XMLDocumentTokenizer.cpp XMLDocumentIndex.cpp XMLDocumentText.cpp XMLDocumentNavigation.cpp
  XMLDocumentEditing.cpp XMLDocumentCodePages.cpp XMLDocumentFiles.cpp)
