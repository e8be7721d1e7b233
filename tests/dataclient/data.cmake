velion_test(test_dataclient_data
  SOURCES dataclient/DataClientTest.cpp
  LIBS velion_dataclient)
velion_test(test_dataclient_kernel
  SOURCES dataclient/DataKernelTest.cpp
  LIBS velion_datamanager velion_dataclient)
velion_test(test_dataclient_mirrors
  SOURCES dataclient/MirrorContainersTest.cpp
  LIBS velion_dataclient)
velion_test(test_dataclient_track
  SOURCES dataclient/TrackMirrorTest.cpp
  LIBS velion_dataclient)
velion_test(test_dataclient_event_merge
  SOURCES dataclient/EventMergeMirrorTest.cpp
  LIBS velion_dataclient)
velion_test(test_dataclient_mirror_kernel
  SOURCES dataclient/MirrorKernelTest.cpp
  LIBS velion_datamanager velion_dataclient)
