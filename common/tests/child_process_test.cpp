/*
 * Runs real programs, mostly small shell scripts, to check how children are started, fed, watched,
 * killed and reaped. The helpers build on each other: shell fills in the program and arguments,
 * start spawns the child, and read_all collects its output until the pipe closes. Tests that
 * change signal handling, the signal mask or the working folder put the old state back, since the
 * whole test process shares it.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support/temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns at end of file, which comes only when every copy of the pipe's write end is closed, so
// it normally waits for the child to finish. A read error also ends it, with what was read so far.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

ChildProcess start(ChildOptions options) {
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  return std::move(*child);
}

ChildProcess shell(std::string script, ChildOptions options = {}) {
  options.program = "/bin/sh";
  // After -c and the script, "sh" becomes $0 and "first arg" becomes $1. The space shows that an
  // argument arrives in one piece.
  options.arguments = {"-c", std::move(script), "sh", "first arg"};
  return start(std::move(options));
}

TEST(ChildProcess, PassesArgumentsEnvironmentAndFolderThroughPipes) {
  ChildOptions options;
  // The list has no HOME, so the empty field between the two bars in the expected text shows that
  // our own environment did not leak in.
  options.environment = std::vector<std::string>{"ONLY=this value", "PATH=/usr/bin:/bin"};
  options.cwd = "/tmp";
  auto child =
      shell(R"sh(read line; printf '%s|%s|%s|%s|%s' "$line" "$1" "$ONLY" "$HOME" "$(pwd)"; exit 3)sh", options);
  ASSERT_TRUE(child.write_input("from parent\n"));
  child.close_input();
  EXPECT_EQ(read_all(child.output()), "from parent|first arg|this value||/tmp");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 3");
  EXPECT_FALSE(status->success());
}

TEST(ChildProcess, LooksTheProgramUpInTheChildsPath) {
  test_support::TempFolder temp("child-path");
  const fs::path& folder = temp.path();
  {
    // The inner scope closes the file before it is run: that flushes the script, and Linux refuses
    // to execute a file still open for writing.
    std::ofstream script(folder / "only-here");
    script << "#!/bin/sh\necho found\n";
  }
  fs::permissions(folder / "only-here", fs::perms::owner_all);
  ChildOptions options;
  options.program = "only-here";
  options.environment = std::vector<std::string>{"PATH=/nonexistent:" + folder.string()};
  auto child = start(options);
  EXPECT_EQ(read_all(child.output()), "found\n");
  // The folder is not in our own PATH, so the same name is now not found.
  options.environment = current_environment();
  auto missing = ChildProcess::spawn(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A relative program path or PATH entry names a program in our own working
// folder, whatever folder the child starts in.
TEST(ChildProcess, RelativeProgramsAreFoundFromOurFolderNotTheChilds) {
  test_support::TempFolder temp("child-relative");
  const fs::path& folder = temp.path();
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "elsewhere" / "bin");
  {
    std::ofstream ours(folder / "bin" / "prog");
    ours << "#!/bin/sh\necho ours\n";
    std::ofstream decoy(folder / "elsewhere" / "bin" / "prog");
    decoy << "#!/bin/sh\necho decoy\n";
  }
  fs::permissions(folder / "bin" / "prog", fs::perms::owner_all);
  fs::permissions(folder / "elsewhere" / "bin" / "prog", fs::perms::owner_all);
  auto before = fs::current_path();
  fs::current_path(folder);
  struct Case {
    std::string program;
    std::string path;
  };
  // The first two names contain a slash and are used as paths. The last is searched for and found
  // through the relative entry "bin". A lookup made from the child's folder would print "decoy" in
  // each case.
  const Case cases[] = {{"bin/prog", "/usr/bin:/bin"}, {"./bin/prog", "/usr/bin:/bin"}, {"prog", "bin:/usr/bin"}};
  for (const auto& c : cases) {
    ChildOptions options;
    options.program = c.program;
    options.environment = std::vector<std::string>{"PATH=" + c.path};
    options.cwd = folder / "elsewhere";
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << c.program << ": " << child.error().message();
    EXPECT_EQ(read_all(child->output()), "ours\n") << c.program << " with PATH " << c.path;
  }
  fs::current_path(before);
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndNoMask) {
  // An ignored signal and a blocked one are both inherited across fork and exec, so the child
  // would show them unless the spawn resets them.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  ChildOptions options;
  options.stderr_mode = Stdio::Null;
  auto child = shell("grep -E '^Sig(Ign|Blk)' /proc/self/status; echo noise >&2", options);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  auto lines = read_all(child.output());
  // Two lines of 25 characters: an 8-character label with its tab, 16 hex digits and a newline.
  // The digits thus start at 8 in the first line and at 25 + 8 = 33 in the second. The discarded
  // stderr adds nothing.
  ASSERT_EQ(lines.size(), 50u) << lines;
  // The classic signals 1-31; glibc keeps its own real-time ones above.
  EXPECT_EQ(std::stoull(lines.substr(8, 16), nullptr, 16) & 0x7fffffff, 0u) << lines;
  EXPECT_EQ(std::stoull(lines.substr(33, 16), nullptr, 16) & 0x7fffffff, 0u) << lines;
}

TEST(ChildProcess, ChildGetsOnlyItsThreeStandardStreams) {
  int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a library might leave one
  ASSERT_GE(stray, 3);
  auto child = shell("ls /proc/self/fd");
  ::close(stray);
  auto listed = read_all(child.output());
  // ls's own descriptor for the listing is the one above 2.
  EXPECT_EQ(listed, "0\n1\n2\n3\n") << listed;
}

TEST(ChildProcess, AnAbandonedChildIsNeitherKilledNorWaitedFor) {
  auto child = shell("read line; echo done");
  pid_t pid = child.pid();
  // The script waits in `read` until its input closes, so it cannot have ended before this.
  child.abandon();
  EXPECT_EQ(::kill(pid, 0), 0);  // still runs; its input closed, it ends by itself
  int raw = 0;
  // waitpid succeeds only if nobody has reaped the child yet, and it also clears it away for this
  // test.
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
}

TEST(ChildProcess, PollKillAndDescribeASignal) {
  // With exec the sleep replaces the shell, so the signal hits the process whose pid we hold.
  auto child = shell("exec sleep 30");
  auto running = child.poll();
  ASSERT_TRUE(running);
  // The outer result says that polling worked; the empty inner one says that the child still runs.
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(child.kill(SIGKILL));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child.kill(SIGKILL));  // reaped: never signals a reused pid
}

TEST(ChildProcess, TheExitDescriptorTurnsReadableWhenTheChildEndsAndReapsNothing) {
  auto child = shell("read line; exit 0");
  auto exit_descriptor = child.open_exit_descriptor();
  ASSERT_TRUE(exit_descriptor) << exit_descriptor.error().message();
  pollfd ended{exit_descriptor->get(), POLLIN, 0};
  // A timeout of 0 returns at once, and 0 ready descriptors means the child has not ended. It is
  // held in `read` until its input closes.
  EXPECT_EQ(::poll(&ended, 1, 0), 0);
  child.close_input();
  // The ten seconds only bound a failure; poll returns as soon as the child ends.
  EXPECT_EQ(::poll(&ended, 1, 10000), 1);
  auto status = child.poll();  // the child is left for its owner to reap
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->describe(), "exit status: 0");
  // The poll above has reaped the child, so there is no process left to open a descriptor for.
  EXPECT_FALSE(child.open_exit_descriptor());
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = shell("exec sleep 30");
    pid = child.pid();
  }
  // A killed child that nobody had reaped would remain as a zombie and still answer signal 0;
  // ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, WritingToAGoneChildFailsWithoutEndingTheParent) {
  // With SIGPIPE ignored, a write to a pipe without a reader returns EPIPE instead of ending the
  // test process.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto child = shell("exit 0");
  ASSERT_TRUE(child.wait());
  std::expected<void, std::error_code> written;
  // `written` starts out as a success, so the loop runs at least once and stops at the first
  // failure.
  for (int i = 0; i < 100 && written; ++i) written = child.write_input(std::string(65536, 'x'));
  std::signal(SIGPIPE, old_pipe);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

TEST(ChildProcess, ABadFolderFailsTheStart) {
  ChildOptions options;
  options.program = "/bin/true";
  options.cwd = "/nonexistent/folder";
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  // The program itself exists, so this error can only come from the missing folder.
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace common
