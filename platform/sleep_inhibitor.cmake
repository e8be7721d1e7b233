# Suspend refused while the server runs: the login manager's inhibitor lock, asked for over
# libsystemd's system bus client.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELION_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_sources(velion_platform PRIVATE SleepInhibitor.cpp)
target_link_libraries(velion_platform PUBLIC PkgConfig::VELION_SYSTEMD)
