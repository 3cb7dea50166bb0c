// The recognition library ends the process on some model files through
// exit(), whose atexit handlers mark the loads it ends, or through _Exit(),
// which runs none. The program's own _Exit stands in for the C library's for
// every caller in the process, the library included: it marks the loads the
// calling thread holds as ended by the library (nothing on a thread that
// holds none, as on the program's own way out), then ends the process as the
// C library's does. Linked into every qx-speech program.
#include <sys/syscall.h>
#include <unistd.h>

#include "download/load_mark.h"

extern "C" [[noreturn]] void _Exit(int status) noexcept {
  speech::LoadMark::library_ends_process();
  for (;;) ::syscall(SYS_exit_group, status);
}
