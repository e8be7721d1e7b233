# Time, date, number and identifier texts; translation tables and language files.
target_sources(velion_foundation PRIVATE
  BoundedFormat.cpp TextEnvironment.cpp TimeText.cpp NumberFormat.cpp IdText.cpp GeneralText.cpp
  DebugPrint.cpp Profile.cpp Languages.cpp EnglishTexts.cpp)
