velion_test(test_datamanager_lists
  SOURCES datamanager/DMSettingListTest.cpp datamanager/DMChampionshipListTest.cpp
          datamanager/DMTxTranslationListTest.cpp datamanager/DMSharedListsKernelTest.cpp
          datamanager/DMEventXmlTest.cpp datamanager/DMCompetitorIndexTest.cpp
  LIBS velion_datamanager)
