// The desktop notifier against a fake notification service on a private bus.
#include "host/notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/child_process.h"

namespace shell {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable makes getenv return null, which std::string cannot be built from, so it
  // becomes an empty string.
  return value ? value : "";
}

// Reads one line of a child's output (blocking).
std::optional<std::string> read_line(common::ChildProcess& child) {
  std::string line;
  char c;
  // Reading byte by byte leaves everything after the newline in the pipe for the next call. Any
  // result other than one byte, whether end of output or an error, gives nullopt, and a partly
  // read line is dropped.
  while (::read(child.output().get(), &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// A session bus of the test's own; GLib connects to it on first use.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // No service folders: nothing is started on demand, so a missing name stays missing.
    config_ = std::filesystem::temp_directory_path() / ("notifier-bus-" + std::to_string(::getpid()) + ".conf");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the daemon is started to read it.
    std::ofstream(config_)
        << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays in the spawned process, and --print-address=1 writes the bus
    // address to its standard output, where read_line picks it up.
    auto daemon = common::ChildProcess::spawn(
        {.program = "dbus-daemon",
         .arguments = {"--config-file=" + config_.string(), "--nofork", "--print-address=1"}});
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::make_unique<common::ChildProcess>(std::move(*daemon));
    auto address = read_line(*daemon_);
    ASSERT_TRUE(address);
    // GoogleTest sets up global environments before the first test, so the address is in place
    // before a test makes a notifier.
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  }
  void TearDown() override {
    daemon_.reset();
    std::filesystem::remove(config_);
  }

 private:
  std::filesystem::path config_;
  std::unique_ptr<common::ChildProcess> daemon_;
};
// The variable exists only so that the registration runs during static initialisation; GoogleTest
// owns the environment and deletes it.
[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

struct FakeNotifications {
  explicit FakeNotifications(const char* mode) {
    auto spawned =
        common::ChildProcess::spawn({.program = env("SYSTEM_PYTHON3"), .arguments = {env("FAKE_NOTIFICATIONS"), mode}});
    EXPECT_TRUE(spawned) << spawned.error().message();
    child = std::make_unique<common::ChildProcess>(std::move(*spawned));
    // Blocks until the child reports "ready", so a test does not send its notice too early.
    EXPECT_EQ(read_line(*child), "ready");
  }
  ~FakeNotifications() {
    // Input is closed before the wait, and the wait ends before the next test begins. The test
    // without a service depends on no earlier one still running.
    child->close_input();
    (void)child->wait();
  }
  std::unique_ptr<common::ChildProcess> child;
};

const Notice kNotice{"Lumareth: a tablet was paired", "Tab can now work on Lumareth."};
// Starts with the parenthesis that closes the error text, so each test only has to supply the part
// before it.
const std::string kFallbackTail = "): Lumareth: a tablet was paired — Tab can now work on Lumareth.\n";

TEST(Notifier, SendsTheNoticeToTheNotificationService) {
  FakeNotifications service("accept");
  testing::internal::CaptureStderr();
  desktop_notifier("Lumareth")(kNotice);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_line(*service.child),
            R"(["Lumareth", 0, "", "Lumareth: a tablet was paired", "Tab can now work on Lumareth."])");
}

TEST(Notifier, WritesTheFallbackLineWhenTheServiceRefuses) {
  FakeNotifications service("refuse");
  testing::internal::CaptureStderr();
  desktop_notifier("Lumareth")(kNotice);
  // The capture ends as soon as the notifier returns, so the fallback line must be written during
  // the call, not later.
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "paired screens: no notification (GDBus.Error:org.freedesktop.DBus.Error.Failed: no notices now" + kFallbackTail);
}

TEST(Notifier, WritesTheFallbackLineWhenNoServiceIsThere) {
  testing::internal::CaptureStderr();
  desktop_notifier("Lumareth")(kNotice);
  std::string written = testing::internal::GetCapturedStderr();
  // The bus words the error for a missing name, so only the fixed text on both sides of it is
  // compared.
  EXPECT_TRUE(written.starts_with("paired screens: no notification (")) << written;
  EXPECT_TRUE(written.ends_with(kFallbackTail)) << written;
}

}  // namespace
}  // namespace shell
