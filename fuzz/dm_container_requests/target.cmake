velion_fuzz(fuzz_dm_container_requests SOURCES dm_container_requests/fuzz_dm_container_requests.cpp
            LIBS velion_datamanager)
