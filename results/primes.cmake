# The result table's edits of category primes that consoles ask for.
target_sources(velion_results PRIVATE ResultTablePrimes.cpp)
