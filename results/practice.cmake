# The practice table: rows per transponder outside runs, and the transponder information file.
target_sources(velion_results PRIVATE PracticeTable.cpp PracticeTableInfo.cpp PracticeRow.cpp PracticeRowIndex.cpp
                                      PracticeTransponderInfo.cpp)
