#include "host/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"

namespace relaykit {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

HostState small_state() {
  HostState state;
  state.key = common::json::Value::parse(R"({"pub":"p","jwk":{"d":"secret"}})");
  state.screens.push_back(Screen{"s", "Tab", "ios", "k", std::nullopt, 1, std::nullopt, std::nullopt});
  return state;
}

TEST(FileStore, NothingStoredYet) {
  TempDir dir;
  FileStore store(dir.path() / "remote");
  auto state = store.load_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, std::nullopt);
  auto log = store.load_log();
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->empty());
}

TEST(FileStore, SavesCreateTheFolderAndRoundTrip) {
  TempDir dir;
  FileStore store(dir.path() / "a" / "remote");
  ASSERT_TRUE(store.save_state(small_state()).has_value());
  std::vector<LogEntry> log = {{1, "pairing", "s", "Tab", 3, std::nullopt, "allowed", {}}};
  ASSERT_TRUE(store.save_log(log).has_value());
  EXPECT_EQ(store.load_state().value(), small_state());
  EXPECT_EQ(store.load_log().value(), log);
  auto state_text = read_text(store.state_path());
  auto log_text = read_text(store.log_path());
  EXPECT_TRUE(state_text.ends_with("}\n"));
  EXPECT_FALSE(state_text.ends_with("}\n\n"));
  EXPECT_TRUE(log_text.ends_with("]"));
  EXPECT_EQ(mode_of(store.state_path()), 0600u);
  EXPECT_EQ(mode_of(store.log_path()), 0600u);
}

TEST(FileStore, ALeftoverTemporaryFileDoesNotWidenTheStore) {
  TempDir dir;
  FileStore store(dir.path());
  auto temp = dir.path() / ("remote.tmp" + std::to_string(::getpid()));
  write_text(temp, "old");
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(store.save_state(small_state()).has_value());
  EXPECT_EQ(mode_of(store.state_path()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(FileStore, ALinkInPlaceOfTheTemporaryFileIsNotFollowed) {
  TempDir dir;
  FileStore store(dir.path());
  auto victim = dir.path() / "victim";
  write_text(victim, "keep");
  std::filesystem::create_symlink(victim, dir.path() / ("remote-log.tmp" + std::to_string(::getpid())));
  ASSERT_TRUE(store.save_log({}).has_value());
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_text(store.log_path()), "[]");
}

TEST(FileStore, UnreadableAndBadFilesAreErrorsThatLeaveTheFileAlone) {
  TempDir dir;
  FileStore store(dir.path());
  std::filesystem::create_directory(store.state_path());
  auto unreadable = store.load_state();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, StoreError::Kind::Io);
  std::filesystem::remove(store.state_path());

  const std::string duplicate = R"({"version":1,"key":{},"key":{}})";
  write_text(store.state_path(), duplicate);
  auto bad = store.load_state();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, StoreError::Kind::InvalidData);
  EXPECT_EQ(bad.error().message, "duplicate field `key`");
  EXPECT_EQ(read_text(store.state_path()), duplicate);

  write_text(store.log_path(), "");
  auto empty_log = store.load_log();
  ASSERT_FALSE(empty_log.has_value());
  EXPECT_EQ(empty_log.error().kind, StoreError::Kind::InvalidData);
}

TEST(FileStore, UnknownKeysAreGoneAfterTheNextSave) {
  TempDir dir;
  FileStore store(dir.path());
  write_text(store.state_path(), R"({"version":7,"key":{"z":1,"a":2},"later":true})");
  auto state = store.load_state();
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_EQ((*state)->version, 7u);
  ASSERT_TRUE(store.save_state(**state).has_value());
  auto text = read_text(store.state_path());
  EXPECT_EQ(text.find("later"), std::string::npos);
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
}

}  // namespace
}  // namespace relaykit
