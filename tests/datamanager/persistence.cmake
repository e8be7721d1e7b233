velion_test(test_datamanager_store SOURCES datamanager/DataStoreTest.cpp LIBS velion_datamanager)
velion_test(test_datamanager_datafile SOURCES datamanager/DataFileTest.cpp LIBS velion_datamanager)
velion_test(test_datamanager_backup SOURCES datamanager/BackupFolderTest.cpp datamanager/BackupRestoreTest.cpp
            datamanager/RestoreRecoveryTest.cpp LIBS velion_datamanager)
velion_test(test_datamanager_crash SOURCES datamanager/CrashSafetyTest.cpp LIBS velion_datamanager)
