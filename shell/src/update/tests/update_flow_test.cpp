// Checks and installations written into the update record, against the
// fake update site: every sentence from a fixture, progress, the three kinds
// of installation and the restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "asyncrt/runtime.h"
#include "update/update_check.h"
#include "update/update_install.h"
#include "update_site.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using updater::testing::UpdateSite;

// The fixed clock reading in milliseconds that checks write into checkedAt. Its last digits, 123,
// would be lost if the value were ever rounded to seconds.
constexpr std::int64_t kNow = 1'800'000'000'123;
const std::string kUnreachable = "lumareth.dev can't be reached right now; Lumareth looks again later.";
const std::string kRefused = "The update was refused: it isn't signed with Lumareth's key. Nothing was installed.";
const std::string kNoUpdate = "There is no update for this computer's system yet.";
const std::string kPrompt = "The update wasn't installed: the system's password prompt was cancelled or failed.";

// Reads the bytes unchanged. A file that can't be opened gives an empty string rather than an
// error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lists what an installation left of its staging files. With the error code, a folder that can't
// be opened gives an empty list instead of an exception.
std::vector<std::string> staging_left(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".lumareth-update-")) out.push_back(e.path().string());
  return out;
}

// The site and the runtime are started once and shared by the tests of this class, while each test
// gets its own temporary folder and its own update record.
class UpdateFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new UpdateSite(UpdateSite::start());
    runtime_ = new asyncrt::Runtime(2);
  }
  // Deletes in the reverse order of creation, so the site is still there while the runtime shuts
  // down.
  static void TearDownTestSuite() {
    delete runtime_;
    delete site_;
  }
  void SetUp() override {
    folder_ = std::make_unique<test_support::TempFolder>("update-flow");
    // TMPDIR points into this test's folder, so staging_left(tmp_) finds the staging files of this
    // test and not those of another process.
    tmp_ = folder_->path();
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // Environment variables belong to the whole process. Left set, they would carry this test's
  // folder or AppImage over into the next test.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("APPIMAGE");
    folder_.reset();
  }

  // Runs the check to its end on the shared runtime and returns the record it produced. The test
  // thread blocks meanwhile, so a stalled feed takes as long as the timeout in the settings.
  static nlohmann::json check(const std::shared_ptr<Updates>& updates, const updater::Settings& settings) {
    return runtime_->block_on(check_for_update(updates, updater::Updater(settings), [] { return kNow; }));
  }
  // Starts at version 0.6.3, which the feed's 0.7.0 is newer than, and with no reason against
  // installing.
  static std::shared_ptr<Updates> fresh() {
    return std::make_shared<Updates>(first_update_record("0.6.3", std::nullopt));
  }

  // Checks `feed`, then installs with `settings`; the record at the end.
  struct Installed {
    nlohmann::json record;
    bool restarted = false;
    bool saw_installing = false;
  };
  // Needs a feed that offers an update, since the installation uses the one the check left
  // pending. The updater is built a second time for the installation, from the same settings.
  static Installed check_and_install(const updater::Settings& settings, bool restart_works = true) {
    auto updates = fresh();
    nlohmann::json checked = check(updates, settings);
    // EXPECT is used because ASSERT can't return from a function that has a result.
    EXPECT_EQ(checked["state"], "available") << checked.dump();
    Installed out;
    // The callbacks hold references to settings, out and restart_works, which all live until
    // install_update has returned. The stated return type turns the Updater into a BuiltUpdater.
    InstallRun run{.build = [&]() -> BuiltUpdater { return updater::Updater(settings); },
                   .not_installable = [] { return std::nullopt; },
                   .restart =
                       [&] {
                         out.restarted = true;
                         return restart_works;
                       }};
    // Looks for "installing" while the installation runs; it may miss a
    // short one, so only its absence is relied on.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        if (updates->snapshot()["state"] == "installing") out.saw_installing = true;
        std::this_thread::yield();
      }
    });
    // Runs on the test thread and returns only when the installation has ended in "restarting" or
    // "failed".
    install_update(*updates, run);
    done = true;
    // The watcher writes into out from its own thread, so it has to be joined before out is read
    // or returned. Destroying a thread that is still joinable would end the process.
    watcher.join();
    out.record = updates->snapshot();
    // The claim on the installation is kept only while a restart is on its way. After a failure it
    // is released, so that the user can try again.
    EXPECT_EQ(updates->install_running(), out.record["state"] == "restarting") << out.record.dump();
    // The update found by the check stays pending either way, so a retry needs no new check.
    EXPECT_TRUE(updates->has_pending());
    return out;
  }

  static UpdateSite* site_;
  static asyncrt::Runtime* runtime_;
  std::unique_ptr<test_support::TempFolder> folder_;
  fs::path tmp_;
};
// Static members need a definition outside the class; SetUpTestSuite fills both pointers before
// the first test runs.
UpdateSite* UpdateFlowTest::site_ = nullptr;
asyncrt::Runtime* UpdateFlowTest::runtime_ = nullptr;

TEST_F(UpdateFlowTest, ChecksWriteCurrentOrAvailableWithTheFeedsDate) {
  struct Case {
    const char* variant;
    const char* state;
    nlohmann::json version, notes, date;
  } cases[] = {
      {"newer", "available", "0.7.0", "Lumareth 0.7.0: steadier windows.", "2026-12-01T09:30:00Z"},
      {"no-date", "available", "0.7.0", "Lumareth 0.7.0: steadier windows.", nullptr},
      {"numeric-date", "available", "0.7.0", "Lumareth 0.7.0: steadier windows.", 1764581400},
      {"same", "current", nullptr, nullptr, nullptr},
      {"older", "current", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto updates = fresh();
    nlohmann::json r = check(updates, site_->settings(site_->feed(c.variant)));
    // Has to come before the lookups below: operator[] on a json object that isn't const adds a
    // missing key as null, and r would then differ from the snapshot.
    EXPECT_EQ(r, updates->snapshot());
    EXPECT_EQ(r["state"], c.state) << c.variant;
    // For "same" and "older" a missing version and a null one both pass, since the lookup turns
    // the first into the second.
    EXPECT_EQ(r["version"], c.version) << c.variant;
    EXPECT_EQ(r["notes"], c.notes) << c.variant;
    // The date is passed on as the feed has it: text stays text, the number 1764581400 stays a
    // number and a missing date is null.
    EXPECT_EQ(r["date"], c.date) << c.variant;
    EXPECT_EQ(r["checkedAt"], kNow) << c.variant;
    EXPECT_TRUE(r["error"].is_null()) << c.variant;
    EXPECT_EQ(updates->has_pending(), std::string(c.state) == "available") << c.variant;
  }
}

TEST_F(UpdateFlowTest, FailedChecksSaySentencesAndKeepAPendingUpdate) {
  struct Case {
    const char* variant;
    std::string sentence;
  } cases[] = {
      {"no-target", kNoUpdate},
      {"not-release", kNoUpdate},
      {"missing", kUnreachable},
      {"stall", kUnreachable},
      {"not-json", "the update feed is not JSON"},
  };
  for (const Case& c : cases) {
    updater::Settings settings = site_->settings(site_->feed(c.variant));
    // The comparison is by sentence, so the "missing" feed gets the short timeout as well.
    if (c.sentence == kUnreachable) settings.timeout = std::chrono::seconds(2);  // the stalled feed
    auto updates = fresh();
    nlohmann::json r = check(updates, settings);
    EXPECT_EQ(r["state"], "failed") << c.variant;
    // Only the start is compared, because the JSON sentence goes on with a detail. Reading the
    // error as a string also fails the test if it is null.
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.sentence)) << c.variant << ": " << r["error"];
    EXPECT_EQ(r["checkedAt"], kNow);
    // Uses contains because operator[] would create the key it is looking for.
    EXPECT_FALSE(r.contains("version")) << c.variant;

    // With an update found earlier the state stays "available".
    check(updates, site_->settings(site_->feed("newer")));
    // The same failure on a record with an update: the error is written beside the version and
    // date found earlier, and the update can still be installed.
    r = check(updates, settings);
    EXPECT_EQ(r["state"], "available") << c.variant;
    EXPECT_EQ(r["version"], "0.7.0");
    EXPECT_EQ(r["date"], "2026-12-01T09:30:00Z");
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.sentence));
    EXPECT_TRUE(updates->has_pending());
  }
  // An updater that could not be built fails the check the same way.
  auto updates = fresh();
  nlohmann::json r = runtime_->block_on(check_for_update(
      updates,
      std::unexpected(updater::Error{.kind = updater::ErrorKind::Other, .detail = "no update feed is configured"}),
      [] { return kNow; }));
  // An error of kind Other has no fixed sentence, so its detail is shown as it is.
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(r["error"], "no update feed is configured");
}

TEST_F(UpdateFlowTest, ACheckDuringAnInstallationChangesNothing) {
  auto updates = fresh();
  check(updates, site_->settings(site_->feed("newer")));
  nlohmann::json before = updates->snapshot();
  // Claims the installation as install_update would, without running one.
  ASSERT_TRUE(updates->begin_install());
  // The feed "same" would otherwise turn the state into "current", so an equal record shows that
  // the result of this check wasn't written.
  nlohmann::json during = check(updates, site_->settings(site_->feed("same")));
  EXPECT_EQ(during, before);
  EXPECT_TRUE(updates->has_pending());
}

TEST_F(UpdateFlowTest, RefusedPackagesFailBeforeInstallingAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    // The first three choose what the feed offers: the signature, the package file and how the
    // site delivers it. The last one is the kind of installation that the settings claim.
    std::string sig, pkg, delivery, kind;
    std::string sentence;
  } cases[] = {
      {"another key", "wrong-key", "probe.deb", "sized", "deb", kRefused},
      {"not base64", "not-base64", "probe.deb", "sized", "deb", kRefused},
      {"not text", "not-text", "probe.deb", "sized", "deb", kRefused},
      {"another package's signature", "of-probe-bin", "probe.deb", "sized", "deb", kRefused},
      {"another version", "wrong-version", "probe.deb", "sized", "deb",
       "The update was refused: it was signed for 9.9.9, not the 0.7.0 it claims to be. Nothing was installed."},
      {"no version", "no-version", "probe.deb", "sized", "deb",
       "The update was refused: its signature doesn't say which version it is. Nothing was installed."},
      {"package 404", "right", "probe.deb", "missing", "deb", kUnreachable},
      {"package stalls", "right", "probe.bin", "slow", "deb", kUnreachable},
      {"not a deb", "right", "probe.bin", "sized", "deb",
       "The update isn't in the format this installation takes (reinstall Lumareth from lumareth.dev)."},
      {"not an rpm", "right", "probe.deb", "chunked", "rpm",
       "The update isn't in the format this installation takes (reinstall Lumareth from lumareth.dev)."},
  };
  // A good signature, but of other bytes than the package's.
  std::filesystem::copy_file(site_->fixtures() / "probe.bin.right.minisig",
                             site_->fixtures() / "probe.deb.of-probe-bin.minisig",
                             std::filesystem::copy_options::overwrite_existing);
  for (const Case& c : cases) {
    updater::Settings settings = site_->settings(site_->feed("newer", c.pkg, c.sig, c.delivery), c.kind);
    // The package must outlast the timeout while the feed before it still answers within it. The
    // file is not a deb either, but the download fails before its format matters.
    if (c.delivery == "slow") settings.timeout = std::chrono::seconds(2);
    settings.programs.elevate = {"/bin/false"};  // never reached
    Installed out = check_and_install(settings);
    EXPECT_EQ(out.record["state"], "failed") << c.name;
    EXPECT_EQ(out.record["error"], c.sentence) << c.name;
    EXPECT_TRUE(out.record["progress"].is_null()) << c.name;
    // The two packages in the wrong format carry a right signature and get further than the
    // others, so nothing is claimed about "installing" for them.
    if (!c.sentence.starts_with("The update isn't in the format")) {
      EXPECT_FALSE(out.saw_installing) << c.name;
    }
    EXPECT_FALSE(out.restarted) << c.name;
    // Staging files must be gone after every refusal, including a download that broke off.
    EXPECT_EQ(staging_left(tmp_), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(UpdateFlowTest, ReportsProgressForAKnownSizeAndForNone) {
  std::uint64_t size = fs::file_size(site_->fixtures() / "probe.deb");
  // The bound also keeps the package far below one MiB, which the delivery without a stated size
  // relies on below.
  ASSERT_LT(size, 5000u);  // a small package: step = size / 50
  for (const char* delivery : {"sized", "chunked"}) {
    updater::Settings settings = site_->settings(site_->feed("newer", "probe.deb", "right", delivery), "deb");
    // With no elevation command the package program is started directly, and /bin/true succeeds
    // without installing anything.
    settings.programs.elevate = {};
    settings.programs.deb = {"/bin/true"};
    Installed out = check_and_install(settings);
    EXPECT_EQ(out.record["state"], "restarting") << delivery;
    EXPECT_TRUE(out.restarted);
    // Under a MiB with no stated size, nothing after the start is reported.
    nlohmann::json last = std::string(delivery) == "sized" ? nlohmann::json{{"done", size}, {"total", size}}
                                                           : nlohmann::json{{"done", 0}, {"total", nullptr}};
    EXPECT_EQ(out.record["progress"], last) << delivery;
  }
}

TEST_F(UpdateFlowTest, InstallsADebIntoADpkgSandbox) {
  fs::path root = tmp_ / "root";
  // dpkg expects its database folders and a status file under the given root; an empty status file
  // means that no package is installed.
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  std::ofstream(root / "var/lib/dpkg/status").close();
  updater::Settings settings = site_->settings(site_->feed("newer", "probe.deb"), "deb");
  settings.programs.elevate = {};
  // The root option keeps dpkg inside the temporary folder, and the two force options let it run
  // without root rights and with an incomplete PATH. The -i comes last because the package file
  // has to follow it.
  settings.programs.deb = {"/usr/bin/dpkg",    "--root=" + root.string(), "--log=/dev/null",
                           "--force-not-root", "--force-bad-path",        "-i"};
  Installed out = check_and_install(settings);
  EXPECT_EQ(out.record["state"], "restarting") << out.record.dump();
  // The state alone would only show that dpkg ended well; the unpacked file shows that it
  // installed this package.
  EXPECT_EQ(read_file(root / "opt/lumareth-probe/probe.txt"), "probe 0.7.0\n");
  EXPECT_EQ(staging_left(tmp_), std::vector<std::string>{});
}

TEST_F(UpdateFlowTest, MapsThePasswordPromptsExitCodes) {
  struct Case {
    std::string exit_code;
    std::string sentence;
  } cases[] = {
      {"126", kPrompt},
      {"127", kPrompt},
      {"1", "/usr/bin/dpkg could not install the update (exit status: 1)"},
  };
  // The shell takes "pkexec" as its $0 and ignores the arguments after it, so dpkg never runs.
  // Codes 126 and 127 count as a failed prompt, while 1 is taken for the package program's own
  // failure, which is why that sentence names dpkg.
  for (const Case& c : cases) {
    updater::Settings settings = site_->settings(site_->feed("newer", "probe.deb"), "deb");
    // Stands in for pkexec without a polkit agent: it ends with the code.
    settings.programs.elevate = {"/bin/sh", "-c", "exit " + c.exit_code, "pkexec"};
    Installed out = check_and_install(settings);
    EXPECT_EQ(out.record["state"], "failed") << c.exit_code;
    EXPECT_EQ(out.record["error"], c.sentence) << c.exit_code;
    EXPECT_TRUE(out.record["progress"].is_null());
  }
}

TEST_F(UpdateFlowTest, ReplacesTheAppImageAndRestarts) {
  fs::path image = tmp_ / "Lumareth.AppImage";
  {
    std::ofstream out(image, std::ios::binary);
    out << "\x7f"
           "ELF old image";
  }
  // Mode 0750 differs from what a newly created file usually gets, so the check below notices if
  // the replacement doesn't take over the old file's permissions.
  fs::permissions(image, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ::setenv("APPIMAGE", image.c_str(), 1);
  updater::Settings settings = site_->settings(site_->feed("newer", "probe.AppImage"), "appimage");
  Installed out = check_and_install(settings);
  EXPECT_EQ(out.record["state"], "restarting") << out.record.dump();
  EXPECT_TRUE(out.restarted);
  EXPECT_EQ(read_file(image), read_file(site_->fixtures() / "probe.AppImage"));
  EXPECT_EQ(fs::status(image).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(staging_left(tmp_), std::vector<std::string>{});

  // A restart that cannot be asked for ends in "failed" and may be retried.
  Installed stuck = check_and_install(settings, false);
  // The restart callback returned false this time. The helper has also checked that no
  // installation is left running.
  EXPECT_EQ(stuck.record["state"], "failed");
  EXPECT_EQ(stuck.record["error"], kRestartFailed);
}

TEST_F(UpdateFlowTest, RefusesAnAppImageVariableThatIsNotThisUsersProgram) {
  fs::path image = tmp_ / "Lumareth.AppImage";
  std::ofstream(image) << "\x7f"
                          "ELF old";
  fs::path link = tmp_ / "link.AppImage";
  fs::create_symlink(image, link);
  fs::path other = tmp_ / "other.AppImage";
  std::ofstream(other) << "\x7f"
                          "ELF other";
  fs::permissions(other, fs::perms::owner_all);
  // Giving a file away takes root rights, so the test stops here without them. The file is
  // executable and starts like an ELF file, which leaves its owner as the reason for refusal.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  const std::string sentence =
      "The update wasn't installed: APPIMAGE doesn't name this user's own runnable AppImage file.";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    // Set on the image itself, even where the variable names something else. In the link case the
    // target is therefore executable, and only the link can be the reason.
    fs::perms perms;
  } cases[] = {
      {"unset", std::nullopt, fs::perms::owner_all},
      {"relative", "Lumareth.AppImage", fs::perms::owner_all},
      {"a link", link.string(), fs::perms::owner_all},
      {"not executable", image.string(), fs::perms::owner_read | fs::perms::owner_write},
      {"another user's", other.string(), fs::perms::owner_all},
      {"a folder", tmp_.string(), fs::perms::owner_all},
  };
  for (const Case& c : cases) {
    fs::permissions(image, c.perms);
    if (c.value)
      ::setenv("APPIMAGE", c.value->c_str(), 1);
    else
      ::unsetenv("APPIMAGE");
    Installed out = check_and_install(site_->settings(site_->feed("newer", "probe.AppImage"), "appimage"));
    EXPECT_EQ(out.record["state"], "failed") << c.name;
    EXPECT_EQ(out.record["error"], sentence) << c.name;
    // A refused installation must leave the old program byte for byte as it was.
    EXPECT_EQ(read_file(image),
              "\x7f"
              "ELF old")
        << c.name;
  }
}

}  // namespace
}  // namespace shell
