// Starts the fake local service (tests/peers/fake-service) for a test and reads
// its ready line; the service ends when the test drops it (its input closes).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "asyncrt/runtime.h"
#include "asyncrt/timer.h"
#include "common/child_process.h"
#include "handler/app_handler.h"
#include "host/service_target.h"

namespace bridge_test {

// Both target builders pass this token, and the echo test expects it in the X-Lumareth-Remote
// header.
inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Construction blocks until the child has printed its ready line, so a finished object has a
// usable target. A failed start, an early end or a bad address throws instead.
class FakeService {
 public:
  FakeService() {
    // Both paths come from the environment; env throws and names the variable when one is not set.
    common::ChildOptions options{.program = env("NODE"), .arguments = {env("FAKE_SERVICE_MAIN")}};
    auto spawned = common::ChildProcess::spawn(options);
    if (!spawned) throw std::runtime_error("the fake service did not start: " + spawned.error().message());
    child_ = std::make_unique<common::ChildProcess>(std::move(*spawned));
    // Lines before the ready line are skipped. The loop has no time limit, but read_line throws
    // once the output ends.
    std::string line;
    while (!line.starts_with("LUMARETH_READY ")) line = read_line();
    // The prefix is 15 characters long, and trailing spaces are cut. If the last other character
    // is at index 39, the length is 39 - 14 = 25, covering indexes 15 to 39.
    std::string url = line.substr(15, line.find_last_not_of(' ') - 14);
    auto target = shell::make_service_target(url, kToken);
    if (!target) throw std::runtime_error("bad ready line: " + line);
    target_ = std::make_shared<const shell::ServiceTarget>(std::move(*target));
  }

  std::shared_ptr<const shell::ServiceTarget> target() const { return target_; }

 private:
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string("set ") + name);
    return value;
  }

  std::string read_line() {
    std::string line;
    char c;
    for (;;) {
      // Reading single bytes takes nothing beyond the newline from the pipe. Zero means the output
      // closed and a negative result a failed read; both end the wait.
      ssize_t n = ::read(child_->output().get(), &c, 1);
      if (n <= 0) throw std::runtime_error("the fake service ended before its ready line");
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::unique_ptr<common::ChildProcess> child_;
  std::shared_ptr<const shell::ServiceTarget> target_;
};

// A target on a loopback port where nothing listens (bound, then closed).
std::shared_ptr<const shell::ServiceTarget> unused_target();

inline relaykit::RemoteScreen screen_named(std::string id, std::string name) {
  relaykit::RemoteScreen screen;
  screen.screen.id = std::move(id);
  screen.screen.name = std::move(name);
  return screen;
}

inline std::string text_of(const relaykit::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline relaykit::Bytes bytes_of(std::string_view text) { return relaykit::Bytes(text.begin(), text.end()); }

}  // namespace bridge_test
