// Entry point of the timing server. Until the kernel and its modules exist the program only
// reports its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: VelionCyclingServer [--data DIR]\n");
      return 0;
    }
  }
  std::printf("VelionCyclingServer %s\n", VELION_VERSION);
  return 0;
}
