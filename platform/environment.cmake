# The process environment: what the user set for the programs they start (the Internet proxy).
target_sources(velion_platform PRIVATE Environment.cpp)
