#include "common/stale_temporaries.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "test_support/temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StaleTemporaries, ReadsTheWriterFromOurNamesOnly) {
  struct Case {
    std::string_view name;
    bool numbered;
    std::optional<pid_t> writer;
  };
  const Case cases[] = {
      {"words.tmp-4242", false, 4242},
      {"words.tmp-4242-7", true, 4242},
      {"words.tmp-4242-7", false, std::nullopt},
      {"words.tmp-4242", true, std::nullopt},
      {"words.tmp-", false, std::nullopt},
      {"words.tmp-0", false, std::nullopt},
      {"words.tmp-42x", false, std::nullopt},
      {"words.tmp-4242-", true, std::nullopt},
      {"words.tmp-99999999999", false, std::nullopt},
      {"other.tmp-4242", false, std::nullopt},
      {"words.json", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(writer_of(c.name, "words.tmp-", c.numbered), c.writer) << c.name;
}

TEST(StaleTemporaries, RemovesOnlyFilesOfWritersThatNoLongerRun) {
  test_support::TempFolder temp("stale-temporaries");
  const fs::path& folder = temp.path();
  auto ended = std::to_string(ended_process());
  auto running = std::to_string(::getppid());
  auto ours = std::to_string(::getpid());
  for (const std::string& name :
       {"w.tmp-" + ended, "w.tmp-" + running, "w.tmp-" + ours, std::string("w.json"), "x.tmp-" + ended})
    std::ofstream(folder / name) << "x";
  fs::create_directories(folder / ("w.tmp-" + ended + "-dir"));
  fs::create_directories(folder / ("w.tmp-" + ended + "1"));  // a folder is never removed
  remove_stale_temporaries(folder, [](std::string_view name) { return writer_of(name, "w.tmp-", false); });
  EXPECT_FALSE(fs::exists(folder / ("w.tmp-" + ended)));
  for (const std::string& kept :
       {"w.tmp-" + running, "w.tmp-" + ours, std::string("w.json"), "x.tmp-" + ended, "w.tmp-" + ended + "1"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  remove_stale_temporaries(folder / "missing", [](std::string_view) { return std::optional<pid_t>(1); });
}

}  // namespace
}  // namespace common
