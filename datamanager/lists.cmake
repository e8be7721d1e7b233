# The settings, championships and transponder translations, and the event XML import and export.
target_sources(velion_datamanager PRIVATE MyParameters.cpp DMSettingList.cpp DMChampionshipList.cpp
                                          DMTxTranslationList.cpp DMEventXml.cpp)
