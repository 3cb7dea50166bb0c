// Saves the window record to windows.json over and over, switching between
// two states, so that a test can kill it at random moments. Prints "saving"
// once the first save is done.
//
// usage: windows-store-saver PATH
#include <chrono>
#include <cstdio>

#include "windows/windows.h"
#include "windows/windows_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: windows-store-saver PATH\n");
    return 2;
  }
  shell::Windows windows;
  windows.set_path(argv[1]);
  windows.set_main_geo({10, 20, 1440, 900});
  for (long round = 0;; ++round) {
    // State "one": w2 alone. State "many": w2 to w9, each with a long title.
    bool many = round % 2 == 1;
    windows.put_kept("w2", {"design-2", "Design", shell::Geo{100.5, 200, 1200, 800}});
    for (int n = 3; n <= 9; ++n) {
      std::string label = "w" + std::to_string(n);
      if (many)
        windows.put_kept(label, {"team-" + std::to_string(n), std::string(2000, 'a' + n), std::nullopt});
      else
        windows.remove_kept(label);
    }
    shell::save_windows_file(windows);
    // Saves are written on a thread of their own: the file is there once the
    // first is written.
    if (round == 0 && shell::wait_for_windows_saves(windows, std::chrono::seconds(30))) {
      std::printf("saving\n");
      std::fflush(stdout);
    }
  }
}
