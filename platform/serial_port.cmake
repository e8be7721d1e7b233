# Serial lines on termios, and what threads that wait on several descriptors need: a wait over
# them, a wake-up another thread sets, and the system's error texts.
target_sources(velion_platform PRIVATE SerialPort.cpp PollSet.cpp WakeUp.cpp ErrorText.cpp)
