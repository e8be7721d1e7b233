# What a program without a desktop takes from the system: its signals, its local control
# socket, the programs it starts, and the version texts of the system and its libraries.
target_sources(velion_platform PRIVATE ProgramSignals.cpp LocalSocket.cpp ChildProcess.cpp VersionText.cpp)
target_link_libraries(velion_platform PUBLIC ${CMAKE_DL_LIBS})
