target_sources(velion_platform PRIVATE ConfinedFile.cpp)
