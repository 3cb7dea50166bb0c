// Starting the fake update site and reading its port.
#include "update_site.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/base64.h"

namespace updater::testing {
namespace {

// Starts a local HTTPS update site for tests and supplies the settings to reach it.
// UpdateSite::start has a shell script fill a temporary folder with fixtures, launches the Node
// server on that folder and learns its port from the first line it prints. Feed addresses and
// Settings are then built from that port and the fixture files. Failures during start are thrown
// as exceptions, and the destructor stops the server.
std::string env_or_die(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe; at end of
// file it returns what has arrived.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

UpdateSite UpdateSite::start(const std::string& version) {
  auto fixtures = std::make_unique<test_support::TempFolder>("update-site");
  const std::filesystem::path& dir = fixtures->path();
  auto maker = common::ChildProcess::spawn({.program = "/bin/sh",
                                            .arguments = {env_or_die("MAKE_FIXTURES"), dir.string(), version},
                                            .stdin_mode = common::Stdio::Null,
                                            .stdout_mode = common::Stdio::Inherit});
  // A wait that fails is given exit code 1, so it counts as a failed script.
  if (!maker || !maker->wait().value_or(common::ExitStatus{.code = 1}).success())
    throw std::runtime_error("make-fixtures.sh failed");
  auto site = common::ChildProcess::spawn(
      {.program = env_or_die("NODE"),
       .arguments = {env_or_die("UPDATE_SITE"), "--dir", dir.string(), "--version", version}});
  if (!site) throw std::runtime_error("the update site did not start");
  std::string line = read_line(site->output().get());
  if (!line.starts_with("PORT ")) throw std::runtime_error("the update site said: " + line);
  // "PORT 43121" gives 43121: the prefix is five characters long.
  int port = std::stoi(line.substr(5));
  return UpdateSite(std::move(fixtures), std::move(*site), port);
}

UpdateSite::UpdateSite(std::unique_ptr<test_support::TempFolder> fixtures, common::ChildProcess site, int port)
    : fixtures_(std::move(fixtures)), site_(std::move(site)), port_(port) {}

UpdateSite::~UpdateSite() {
  if (site_) {
    // The process is stopped before the members, the fixtures folder among them, are destroyed.
    site_->close_input();
    site_->kill_and_reap();
  }
}

std::string UpdateSite::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string UpdateSite::feed(const std::string& variant, const std::string& pkg, const std::string& sig,
                             const std::string& delivery) const {
  // The values go into the address unescaped, so callers must pass text that is valid in a URL.
  return origin() + "/feed/" + variant + "/latest.json?pkg=" + pkg + "&sig=" + sig + "&delivery=" + delivery;
}

std::string UpdateSite::read_fixture(const std::string& name) const {
  std::ifstream in(*fixtures_ / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Settings UpdateSite::settings(const std::string& feed_url, std::optional<std::string> kind) const {
  std::string pub = read_fixture("right.pub");
  Settings s;
  s.endpoints = {feed_url};
  // parse_public_key expects the whole key file wrapped in base64, not its plain text.
  s.pubkey = common::encode_base64({reinterpret_cast<const std::uint8_t*>(pub.data()), pub.size()});
  s.require_signed_version = true;
  s.ca_pem = read_fixture("ca.pem");
  s.timeout = std::chrono::seconds(20);
  s.current = *webview::SemVer::parse("0.6.3");
  // Fixed rather than taken from default_target, so results don't depend on the test machine.
  s.target = "linux-x86_64";
  s.package_kind = std::move(kind);
  return s;
}

}  // namespace updater::testing
