velion_test(test_datamanager_module
  SOURCES datamanager/DataManagerTest.cpp datamanager/DataManagerKernelTest.cpp
          datamanager/DataManagerFilesKernelTest.cpp
          datamanager/DataManagerFieldsTest.cpp datamanager/DataManagerBlobsTest.cpp
          datamanager/DMTrackListTest.cpp datamanager/DMEventListTest.cpp datamanager/DataManagerDurabilityTest.cpp
          datamanager/DataManagerLookupsTest.cpp
  LIBS velion_datamanager)
velion_test(test_datamanager_program
  SOURCES datamanager/DataManagerProgramTest.cpp datamanager/DataManagerCrashProgramTest.cpp decoders/DecoderSimulator.cpp
  LIBS velion_datamanager velion_results velion_decoders)
target_compile_definitions(test_datamanager_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>")
add_dependencies(test_datamanager_program VelionCyclingServer)
velion_test(test_datamanager_passings SOURCES datamanager/PassingFileTest.cpp datamanager/PassingKernelTest.cpp
  LIBS velion_datamanager)
velion_test(test_datamanager_runs SOURCES datamanager/RunObjectsTest.cpp datamanager/RunIntakeTest.cpp
            datamanager/RunKernelTest.cpp
            LIBS velion_datamanager)
