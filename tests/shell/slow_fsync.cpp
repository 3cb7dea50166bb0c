// Preloaded into the shell by the window tests: a disk that is slow to sync.
// Every fsync and fdatasync of the process waits SLOW_FSYNC_MS milliseconds
// before it syncs, and is logged to SLOW_FSYNC_LOG as "pid thread file", so
// that a test sees which thread waited for the disk. The shell's children
// do not inherit it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

const char* log_path = nullptr;
long delay_ms = 0;

__attribute__((constructor)) void set_up() {
  log_path = std::getenv("SLOW_FSYNC_LOG");
  if (const char* ms = std::getenv("SLOW_FSYNC_MS")) delay_ms = std::strtol(ms, nullptr, 10);
  unsetenv("LD_PRELOAD");
}

void log_and_wait(int fd) {
  if (log_path) {
    char link[64], file[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, file, sizeof file - 1);
    file[n > 0 ? n : 0] = '\0';
    char line[640];
    int length = std::snprintf(line, sizeof line, "%d %ld %s\n", getpid(), syscall(SYS_gettid), file);
    int out = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      (void)!write(out, line, static_cast<std::size_t>(length));
      close(out);
    }
  }
  timespec wait{delay_ms / 1000, (delay_ms % 1000) * 1000000};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace

extern "C" int fsync(int fd) {
  log_and_wait(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  log_and_wait(fd);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
