# Saving and loading: the data files, the key/value store on SQLite, backup and restore.
target_sources(velion_datamanager PRIVATE DBLayer.cpp DBTable.cpp SQLiteLayer.cpp DataStore.cpp DataFile.cpp
                                          BackupFolder.cpp BackupRestore.cpp DataManagerFiles.cpp)
target_link_libraries(velion_datamanager PUBLIC SQLite::SQLite3)
