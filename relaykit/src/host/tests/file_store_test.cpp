/*
 * Saves and reloads a host's state and log through a file store and checks what is left on disk:
 * bytes, permission bits and stray files. Each test has its own temporary folder, so nothing
 * carries over between them. The tests ask the store for the paths of its two files but build the
 * names of temporaries themselves, from a prefix, ".tmp" and a process id. Those names have to
 * stay in step with what the store writes.
 */
#include "host/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "test_support/temp_folder.h"

namespace relaykit {
namespace {

using test_support::read_text;
using test_support::TempFolder;
using test_support::write_text;

// The mask drops the file type bits, so the result compares directly with a value such as 0600.
// The struct starts zeroed, so a path that does not exist does not look like 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The key is not a real one: the store keeps it as plain JSON and does not load it. Some optional
// fields stay empty so that the round trip covers absent values too.
HostState small_state() {
  HostState state;
  state.key = common::json::Value::parse(R"({"pub":"p","jwk":{"d":"secret"}})");
  state.screens.push_back(Screen{"s", "Tab", "ios", "k", std::nullopt, 1, std::nullopt, std::nullopt});
  return state;
}

TEST(FileStore, NothingStoredYet) {
  TempFolder dir;
  FileStore store(dir.path() / "remote");
  auto state = store.load_state();
  ASSERT_TRUE(state.has_value());
  // Two layers: the outer value says that loading worked, the inner one that nothing was stored. A
  // missing file is therefore not an error.
  EXPECT_EQ(*state, std::nullopt);
  auto log = store.load_log();
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->empty());
}

TEST(FileStore, SavesCreateTheFolderAndRoundTrip) {
  TempFolder dir;
  // Neither "a" nor "remote" exists yet, so the first save has to create both levels.
  FileStore store(dir.path() / "a" / "remote");
  ASSERT_TRUE(store.save_state(small_state()).has_value());
  std::vector<LogEntry> log = {{1, "pairing", "s", "Tab", 3, std::nullopt, "allowed", {}}};
  ASSERT_TRUE(store.save_log(log).has_value());
  EXPECT_EQ(store.load_state().value(), small_state());
  EXPECT_EQ(store.load_log().value(), log);
  auto state_text = read_text(store.state_path());
  auto log_text = read_text(store.log_path());
  // The state ends in exactly one newline, while the log ends right at its bracket.
  EXPECT_TRUE(state_text.ends_with("}\n"));
  EXPECT_FALSE(state_text.ends_with("}\n\n"));
  EXPECT_TRUE(log_text.ends_with("]"));
  EXPECT_EQ(mode_of(store.state_path()), 0600u);
  EXPECT_EQ(mode_of(store.log_path()), 0600u);
}

TEST(FileStore, ALeftoverTemporaryFileDoesNotWidenTheStore) {
  TempFolder dir;
  FileStore store(dir.path());
  // The name a save in this process uses, so that the save meets the leftover.
  auto temp = dir.path() / ("remote.tmp" + std::to_string(::getpid()));
  write_text(temp, "old");
  ::chmod(temp.c_str(), 0644);
  // Had the save written into the leftover as it was, the 0644 mode would have moved to the stored
  // file along with it.
  ASSERT_TRUE(store.save_state(small_state()).has_value());
  EXPECT_EQ(mode_of(store.state_path()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(FileStore, ALinkInPlaceOfTheTemporaryFileIsNotFollowed) {
  TempFolder dir;
  FileStore store(dir.path());
  auto victim = dir.path() / "victim";
  write_text(victim, "keep");
  // Opening this name for writing in the plain way would follow the link and overwrite "victim".
  std::filesystem::create_symlink(victim, dir.path() / ("remote-log.tmp" + std::to_string(::getpid())));
  ASSERT_TRUE(store.save_log({}).has_value());
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_text(store.log_path()), "[]");
}

TEST(FileStore, UnreadableAndBadFilesAreErrorsThatLeaveTheFileAlone) {
  TempFolder dir;
  FileStore store(dir.path());
  // A folder cannot be read as a file even by root, whom permission bits would not stop.
  std::filesystem::create_directory(store.state_path());
  auto unreadable = store.load_state();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, StoreError::Kind::Io);
  std::filesystem::remove(store.state_path());

  // The repeated field must be reported: a parser that keeps the last one would accept this text.
  const std::string duplicate = R"({"version":1,"key":{},"key":{}})";
  write_text(store.state_path(), duplicate);
  auto bad = store.load_state();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, StoreError::Kind::InvalidData);
  EXPECT_EQ(bad.error().message, "duplicate field `key`");
  EXPECT_EQ(read_text(store.state_path()), duplicate);

  // An empty file differs from a missing one: missing means an empty log, empty is invalid data.
  write_text(store.log_path(), "");
  auto empty_log = store.load_log();
  ASSERT_FALSE(empty_log.has_value());
  EXPECT_EQ(empty_log.error().kind, StoreError::Kind::InvalidData);
}

// Whatever stands at remote.json that is not a regular file is an error that
// names it; none of them blocks the start or counts as "nothing stored".
TEST(FileStore, WhatIsNotARegularFileInPlaceOfTheStateIsAnError) {
  struct Case {
    const char* what;
    // The lambdas capture nothing and so convert to plain function pointers. An ASSERT inside one
    // leaves just that lambda, not the test.
    void (*make)(const std::filesystem::path& state);
    const char* message;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link whose target is missing",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.parent_path() / "gone", p); },
       "it is a link whose target is missing"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    FileStore store(dir.path());
    c.make(store.state_path());
    // Opening a FIFO for reading can wait until a writer comes, so the load runs on its own thread
    // and a block shows as a timeout instead of hanging the test run.
    auto loading = std::async(std::launch::async, [&] { return store.load_state(); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "loading the state blocks";
      ::close(::open(store.state_path().c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
      // Leaving the loop body destroys the future, and a future from std::async waits for its
      // thread. The reader must be released first.
      continue;
    }
    auto state = loading.get();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind, StoreError::Kind::Io);
    EXPECT_NE(state.error().message.find(c.message), std::string::npos) << state.error().message;
  }
}

pid_t ended_process() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child is already reaped here. Without the wait it would stay a zombie, whose id still
  // counts as existing.
  return pid;
}

TEST(FileStore, LoadingTheStateRemovesTemporariesOfProcessesThatEnded) {
  TempFolder dir;
  FileStore store(dir.path());
  std::string dead = std::to_string(ended_process());
  std::string self = std::to_string(::getpid());
  // A second live process besides this one: a temporary must be kept because its owner runs, not
  // just because it is our own.
  std::string parent = std::to_string(::getppid());
  // The flag says whether the file survives. Two names go: a known prefix followed by just the id
  // of the ended process. A trailing "x" or another prefix, even "remote.json.tmp", keeps the
  // file.
  const std::vector<std::pair<std::string, bool>> files = {
      {"remote.tmp" + dead, false},     {"remote-log.tmp" + dead, false},  {"remote.tmp" + self, true},
      {"remote.tmp" + parent, true},    {"remote.tmp" + dead + "x", true}, {"other.tmp" + dead, true},
      {"remote.json.tmp" + dead, true},
  };
  for (const auto& [name, kept] : files) write_text(dir.path() / name, "{\"d\":\"private key\"}");
  // There is no remote.json here, so the clean-up does not depend on a stored state.
  ASSERT_TRUE(store.load_state().has_value());
  for (const auto& [name, kept] : files) EXPECT_EQ(std::filesystem::exists(dir.path() / name), kept) << name;
}

TEST(FileStore, UnknownKeysAreGoneAfterTheNextSave) {
  TempFolder dir;
  FileStore store(dir.path());
  write_text(store.state_path(), R"({"version":7,"key":{"z":1,"a":2},"later":true})");
  auto state = store.load_state();
  ASSERT_TRUE(state.has_value() && state->has_value());
  // The version is kept as read, even though 7 is not what a new state gets.
  EXPECT_EQ((*state)->version, 7u);
  ASSERT_TRUE(store.save_state(**state).has_value());
  auto text = read_text(store.state_path());
  EXPECT_EQ(text.find("later"), std::string::npos);
  // The key object was written with "z" first and comes back sorted by name.
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
}

}  // namespace
}  // namespace relaykit
