target_sources(velion_model PRIVATE
  BaseCompetitor.cpp BaseCompetitorXml.cpp BaseCompetitorContainer.cpp
  BaseCategory.cpp BaseCategoryXml.cpp BaseCategoryContainer.cpp BaseAnnouncementContainer.cpp
  BaseMergeCell.cpp BaseMergeRow.cpp BaseMerge.cpp BaseChampionship.cpp BaseTxTranslation.cpp
  ModifyCompetitor.cpp ModifyMerge.cpp BaseRunLookups.cpp RunCategories.cpp TransponderIndex.cpp)
