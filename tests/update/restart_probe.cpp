// Stands in for a new AppImage in the update tests: prints how it was
// started, so that a test sees the restart ran the new file.
#include <cstdio>
#include <cstdlib>

int main(int, char** argv) {
  const char* image = std::getenv("APPIMAGE");
  std::printf("restarted into %s (APPIMAGE=%s)\n", argv[0], image ? image : "");
  std::fflush(stdout);
  return 0;
}
