// The fake relay (tests/peers/fake-relay) as a child process of a test: its JSON-line
// events are collected and waited for, its commands written to its input.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"

namespace relaykit::testing {

class FakeRelayProcess {
 public:
  // `arguments` go to the fake as they are (for example {"--tls", cert, key}).
  explicit FakeRelayProcess(std::vector<std::string> arguments = {}) {
    common::ChildOptions options;
    options.program = std::getenv("NODE") ? std::getenv("NODE") : "node";
    options.arguments = {std::getenv("FAKE_RELAY")};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    child_.emplace(std::move(common::ChildProcess::spawn(options).value()));
    url = wait_for([](const common::json::Value& e) { return e.at("event") == "listening"; }).at("url");
    port = url.substr(url.rfind(':') + 1);
  }

  // The first event (seen before or arriving within `limit`) that matches; a null value
  // when none came. Events before `from` (an index into events) are skipped.
  common::json::Value wait_for(const std::function<bool(const common::json::Value&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(15), std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = from;;) {
      for (; i < events.size(); ++i) {
        if (match(events[i])) return events[i];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_more(left)) return common::json::Value();
    }
  }

  common::json::Value wait_event(const std::string& name, std::size_t from = 0) {
    return wait_for([&](const common::json::Value& e) { return e.at("event") == name; }, std::chrono::seconds(15),
                    from);
  }

  // Collects whatever arrives within `limit`.
  void drain(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_more(left)) return;
    }
  }

  void command(const common::json::Value& command) {
    (void)child_->write_input(common::json::write(command) + "\n");
    auto cmd = command.at("cmd");
    wait_for([&](const common::json::Value& e) { return e.at("event") == "done" && e.at("cmd") == cmd; });
  }

  std::vector<common::json::Value> events;
  std::string url;
  std::string port;

 private:
  bool read_more(std::chrono::milliseconds limit) {
    pollfd fd{child_->output().get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[65536];
    auto got = ::read(fd.fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      auto line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (auto value = common::json::read(line)) events.push_back(std::move(*value));
    }
    return true;
  }

  std::optional<common::ChildProcess> child_;
  std::string buffer_;
};

}  // namespace relaykit::testing
