# The result table's timed run events: automatic finish, handicap and time-trial starts, primes.
target_sources(velion_results PRIVATE ResultTableFlags.cpp)
