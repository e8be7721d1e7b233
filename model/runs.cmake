target_sources(velion_model PRIVATE
  BaseRun.cpp BaseRunXml.cpp ModifyRecords.cpp DataClient.cpp Run.cpp)
