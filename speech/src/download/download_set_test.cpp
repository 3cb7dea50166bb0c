#include "download/download_set.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include "download/testing/model_fixture.h"
#include "models/builtin_manifests.h"
#include "models/sha256.h"
#include "test_support/temp_folder.h"

namespace speech {
namespace {
namespace fs = std::filesystem;
using common::json::Value;
using testing::FixtureFile;

constexpr std::size_t kPart = 4096;

class DownloadSet : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "root";
    files = {{"model/encoder.onnx", testing::random_bytes_text(3 * kPart + 100, 7), kPart, ""},
             {"tokens.txt", "one\ntwo\n", 0, ""}};
    manifest = testing::make_set(dir / "server", "set-2", files);
    server = std::make_unique<testing::ModelServer>(dir / "server");
  }

  std::unique_ptr<Downloader> downloader(const Manifest& m, std::vector<Manifest> others = {},
                                         FreeSpaceProbe probe = nullptr) {
    return std::make_unique<Downloader>(root, m, server->base_url(), std::move(others), make_http_fetcher(),
                                        std::move(probe));
  }

  std::expected<void, DownloadError> run(Downloader& d) {
    hooks.on_progress = [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    return download_set(d, hooks, token);
  }

  // One download, its error's message on failure.
  ::testing::AssertionResult ran(Downloader& d) {
    auto outcome = run(d);
    if (outcome) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << outcome.error().message();
  }

  std::vector<Value> fetches() {
    std::vector<Value> out;
    for (auto& r : server->requests()) out.push_back(r);
    return out;
  }

  test_support::TempFolder folder{"download"};
  fs::path dir = folder.path(), root;
  std::vector<FixtureFile> files;
  Manifest manifest;
  std::unique_ptr<testing::ModelServer> server;
  DownloadHooks hooks;
  CancelToken token;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(DownloadSet, InstallsAVerifiedSetAndCleansUp) {
  auto d = downloader(manifest);
  ASSERT_TRUE(ran(*d));
  EXPECT_TRUE(is_verified(*d));
  EXPECT_EQ(testing::random_bytes_text(3 * kPart + 100, 7).size(), fs::file_size(d->set_dir() / "model/encoder.onnx"));
  EXPECT_FALSE(fs::exists(root / ".partial"));
  EXPECT_FALSE(fs::exists(root / ".progress.json"));
  EXPECT_EQ(d->state(), DownloadState::none());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::pair(std::uint64_t{0}, manifest.packed));
  EXPECT_EQ(progress.back(), std::pair(manifest.packed, manifest.packed));
  auto requests = fetches();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["path"], "/set-2/00-00.gz");
  EXPECT_EQ(requests[0]["agent"], "tessavar-speech/0.3.1");
  EXPECT_TRUE(requests[0]["range"].is_null());

  // Installed and verified: the next download fetches nothing.
  ASSERT_TRUE(run(*d));
  EXPECT_EQ(fetches().size(), 5u);
}

// A set whose record cannot be written (a folder in its place here; a full
// disk or a read-only data root do the same) is installed all the same once
// every file is found intact: nothing is fetched, and nothing fails.
TEST_F(DownloadSet, AnIntactSetWhoseRecordCannotBeWrittenIsInstalled) {
  auto d = downloader(manifest);
  ASSERT_TRUE(ran(*d));
  fs::remove(d->set_dir() / "verified.json");
  fs::create_directory(d->set_dir() / "verified.json");
  std::size_t before = fetches().size();
  EXPECT_TRUE(ran(*d));
  EXPECT_EQ(fetches().size(), before);
  EXPECT_EQ(verify_installed(*d), true);
}

TEST_F(DownloadSet, RepairsOnlyTheDamagedFilesOfAnInstalledSet) {
  auto d = downloader(manifest);
  ASSERT_TRUE(ran(*d));
  fs::path encoder = d->set_dir() / "model/encoder.onnx", tokens = d->set_dir() / "tokens.txt";
  auto encoder_inode = metadata_of(encoder)->st_ino;
  std::ofstream(tokens, std::ios::binary) << "one\ntwX\n";
  std::size_t before = fetches().size();
  progress.clear();
  ASSERT_TRUE(ran(*d));
  auto requests = fetches();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back()["path"], "/set-2/01-00.gz");
  EXPECT_EQ(progress.back(), std::pair(manifest.files[1].parts[0].packed, manifest.files[1].parts[0].packed));
  EXPECT_EQ(metadata_of(encoder)->st_ino, encoder_inode);  // left in place, unread
  std::string text;
  std::getline(std::ifstream(tokens), text, '\0');
  EXPECT_EQ(text, "one\ntwo\n");
  EXPECT_TRUE(is_verified(*d));
  EXPECT_FALSE(fs::exists(root / ".partial"));
  // The record vouches for both files' content as they now are.
  EXPECT_FALSE(check_files(d->set_dir(), manifest, {})->changed);
}

TEST_F(DownloadSet, RepairsWhatTheStampsHidOnceALoadOfTheSetNeverEnded) {
  auto d = downloader(manifest);
  ASSERT_TRUE(ran(*d));
  testing::rot_under_the_record(d->set_dir(), manifest, "tokens.txt", 5);
  testing::end_a_process_while_it_loads(d->set_dir());
  std::size_t before = fetches().size();
  ASSERT_TRUE(ran(*d));
  auto requests = fetches();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back()["path"], "/set-2/01-00.gz");
  EXPECT_EQ(sha256_file(d->set_dir() / "tokens.txt"), manifest.files[1].sha256);
  EXPECT_TRUE(d->check_installed(CheckDepth::Content)->installed());
}

// However the connection ends after a part's first bytes, those bytes are
// kept and the next download asks for the rest, also when the end comes in
// the same write as the status line and the bytes.
TEST_F(DownloadSet, ResumesACutConnectionWithARangedRequest) {
  const Part& second = manifest.files[0].parts[1];
  const Value cuts[] = {
      {{"cut_after", 1000}},
      {{"cut_after", 1000}, {"cut_ms", 0}},
      {{"cut_after", 1000}, {"cut", "reset"}},
      {{"cut_after", 1000}, {"cut", "reset"}, {"cut_ms", 0}},
  };
  for (const Value& cut : cuts) {
    fs::remove_all(root);
    fs::remove(dir / "server.log");
    server->set_faults({{"/set-2/00-01.gz", {cut}}});
    auto d = downloader(manifest);
    auto first = run(*d);
    ASSERT_FALSE(first) << cut;
    EXPECT_EQ(first.error().message(),
              "the speech model could not be downloaded: the connection closed after 1000 of " +
                  std::to_string(second.packed) + " bytes")
        << cut;
    EXPECT_EQ(read_partial_state(root / ".partial/set-2/state.json")->done, std::vector<std::string>{"00-00.gz"});
    ASSERT_TRUE(ran(*d)) << cut;
    auto requests = fetches();
    ASSERT_GT(requests.size(), 2u) << cut;
    EXPECT_EQ(requests[2]["path"], "/set-2/00-01.gz") << cut;
    EXPECT_EQ(requests[2]["range"], "bytes=1000-") << cut;
    EXPECT_TRUE(is_verified(*d)) << cut;
  }
}

TEST_F(DownloadSet, RefillsAPartWhenTheServerIgnoresTheRange) {
  server->set_faults({{"/set-2/00-00.gz", {{{"cut_after", 500}}, {{"ignore_range", true}}}}});
  auto d = downloader(manifest);
  ASSERT_FALSE(run(*d));
  ASSERT_TRUE(ran(*d));
  auto requests = fetches();
  EXPECT_EQ(requests[1]["range"], "bytes=500-");
  EXPECT_EQ(requests[2]["path"], "/set-2/00-01.gz");  // the refilled part passed its checks at once
  EXPECT_TRUE(is_verified(*d));
}

TEST_F(DownloadSet, FollowsShortRedirectChains) {
  server->set_faults({{"/set-2/00-00.gz", {{{"redirect", 5}}}}});
  auto d = downloader(manifest);
  ASSERT_TRUE(ran(*d));
}

TEST_F(DownloadSet, FailuresLeaveTheirMessageAndNothingInstalled) {
  struct Case {
    Value faults;
    std::string message_has;
    std::size_t requests;
  } cases[] = {
      {{{"/set-2/00-01.gz", {{{"corrupt", true}}, {{"corrupt", true}}, {{"corrupt", true}}}}},
       "a part of the speech model (00-01.gz) kept arriving damaged",
       4},
      {{{"/set-2/00-00.gz", {{{"extra", 10}}}}}, "a part of the speech model (00-00.gz) kept arriving damaged", 1},
      {{{"/set-2/00-00.gz", {{{"status", 404}}}}},
       "the speech model could not be downloaded: the download server answered 404",
       1},
      {{{"/set-2/00-00.gz", {{{"status", 500}}}}},
       "the speech model could not be downloaded: the download server answered 500",
       1},
      {{{"/set-2/00-00.gz", {{{"redirect", 6}}}}}, "the speech model could not be downloaded: ", 6},
      {{{"/set-2/00-00.gz", {{{"redirect_to", "ftp://127.0.0.1/x"}}}}},
       "the speech model could not be downloaded: ",
       1},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::remove(dir / "server.log");
    server->set_faults(c.faults);
    auto d = downloader(manifest);
    auto outcome = run(*d);
    ASSERT_FALSE(outcome) << c.faults;
    EXPECT_NE(outcome.error().message().find(c.message_has), std::string::npos) << outcome.error().message();
    EXPECT_EQ(fetches().size(), c.requests) << c.faults;
    EXPECT_FALSE(fs::exists(d->set_dir()));
    EXPECT_FALSE(fs::exists(root / ".progress.json"));
  }
}

// The ranges asked for in the requests for `path`, in order (null: none).
std::vector<Value> ranges_of(const std::vector<Value>& requests, const std::string& path) {
  std::vector<Value> out;
  for (const Value& r : requests)
    if (r["path"] == path) out.push_back(r["range"]);
  return out;
}

// Damaged bytes, and bytes other than the published ones that inflate to the
// part all the same (another time in the gzip header), fail each attempt;
// the part file goes with them, so each attempt fetches the part whole.
TEST_F(DownloadSet, DamagedPartKeepsEarlierPartsDone) {
  for (const Value& fault : {Value{{"corrupt", true}}, Value{{"gzip_time", 1}}}) {
    fs::remove_all(root);
    fs::remove(dir / "server.log");
    server->set_faults({{"/set-2/00-02.gz", {fault, fault, fault}}});
    auto d = downloader(manifest);
    auto outcome = run(*d);
    ASSERT_FALSE(outcome) << fault;
    EXPECT_EQ(outcome.error().message(), "a part of the speech model (00-02.gz) kept arriving damaged") << fault;
    EXPECT_EQ(read_partial_state(root / ".partial/set-2/state.json")->done,
              (std::vector<std::string>{"00-00.gz", "00-01.gz"}))
        << fault;
    EXPECT_FALSE(fs::exists(root / ".partial/set-2/parts/00-02.gz")) << fault;
    EXPECT_EQ(ranges_of(fetches(), "/set-2/00-02.gz"), std::vector<Value>(3)) << fault;
  }
}

// A part file left by an earlier download is taken as the start of its part
// only when its bytes are the published ones: a byte changed there, also one
// the gzip member's own checks pass over (the header's time), has the part
// fetched again whole.
TEST_F(DownloadSet, APartFileWithChangedBytesIsFetchedAgainWhole) {
  std::ifstream served(dir / "server/set-2/00-01.gz", std::ios::binary);
  const std::string published{std::istreambuf_iterator<char>(served), {}};
  struct Case {
    std::string what;
    std::size_t kept, changed;  // bytes in the part file; the byte changed there
    std::vector<Value> ranges;  // asked for 00-01.gz
  } cases[] = {
      {"the first bytes, the header's time", 1000, 4, {"bytes=1000-", nullptr}},
      {"the first bytes, deflate data", 1000, 500, {"bytes=1000-", nullptr}},
      {"the whole part, the header's time", published.size(), 4, {nullptr}},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::remove(dir / "server.log");
    fs::create_directories(root / ".partial/set-2/parts");
    std::string kept = published.substr(0, c.kept);
    kept[c.changed] ^= 1;
    std::ofstream(root / ".partial/set-2/parts/00-01.gz", std::ios::binary) << kept;
    auto d = downloader(manifest);
    ASSERT_TRUE(ran(*d)) << c.what;
    EXPECT_EQ(ranges_of(fetches(), "/set-2/00-01.gz"), c.ranges) << c.what;
    EXPECT_TRUE(is_verified(*d)) << c.what;
  }
}

TEST_F(DownloadSet, FileChangedInStagingFailsTheFinalCheckAndIsFetchedAgain) {
  server->set_faults({{"/set-2/01-00.gz", {{{"status", 500}}}}});
  auto d = downloader(manifest);
  ASSERT_FALSE(run(*d));
  fs::path staged = root / ".partial/set-2/files/model/encoder.onnx";
  {
    std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('#');
  }
  auto second = run(*d);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the speech model file model/encoder.onnx did not match its checksum");
  EXPECT_EQ(read_partial_state(root / ".partial/set-2/state.json")->done, std::vector<std::string>{"01-00.gz"});
  ASSERT_TRUE(ran(*d));
  EXPECT_TRUE(is_verified(*d));
}

TEST_F(DownloadSet, ReusesFilesOfAnInstalledSetByHardLink) {
  std::vector<FixtureFile> old_files = {files[0], {"old.txt", "old", 0, ""}};
  Manifest previous = testing::make_set(dir / "server", "set-1", old_files);
  testing::install_files(root / "set-1", old_files);
  ASSERT_EQ(record_verified(root / "set-1", previous, {}), true);
  auto d = downloader(manifest, {previous});
  ASSERT_TRUE(ran(*d));
  EXPECT_EQ(fs::hard_link_count(d->set_dir() / "model/encoder.onnx"), 2u);
  auto requests = fetches();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/set-2/01-00.gz");
  EXPECT_EQ(progress.back().second, manifest.files[1].parts[0].packed);
  EXPECT_TRUE(is_verified(*d));
  EXPECT_TRUE(SetRecord::read(root / "set-1", previous).matches());
  // The link moved the shared file's change time on; both records still vouch for it.
  EXPECT_FALSE(check_files(root / "set-1", previous, {})->changed);
  EXPECT_FALSE(check_files(d->set_dir(), manifest, {})->changed);
}

// Each link moves the shared file's change time on before the record learns
// it: a look at the other set meanwhile (the status's estimate of what is
// left to fetch) must never find a copy its record stopped vouching for.
TEST_F(DownloadSet, ALookDuringTheLinksFindsEveryCopyVouchedFor) {
  std::vector<FixtureFile> shared;
  for (int i = 0; i < 60; ++i) shared.push_back({"shared/" + std::to_string(i), std::to_string(i) + "\n", 0, ""});
  Manifest previous = testing::make_set(dir / "server", "set-1", shared);
  testing::install_files(root / "set-1", shared);
  ASSERT_EQ(record_verified(root / "set-1", previous, {}), true);
  shared.push_back(files[1]);
  Manifest current = testing::make_set(dir / "server", "set-2", shared);
  auto d = downloader(current, {previous});
  std::atomic<bool> finished = false;
  std::vector<std::string> unvouched;
  std::thread look([&] {
    while (!finished.load())
      for (const SetFile& f : current.files)
        if (auto copy = find_reusable(*d, f); copy && !copy->vouched) unvouched.push_back(f.path);
  });
  auto outcome = ran(*d);
  finished = true;
  look.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(unvouched, std::vector<std::string>{});
  EXPECT_EQ(fetches().size(), 1u);
}

// After an upgrade both sets hold the shared file as one inode; one damaged
// there, under stamps that still vouch for it in both records, is fetched
// again, not linked back from the other set, which gets the repaired file.
TEST_F(DownloadSet, ARepairOfAFileTheOtherSetSharesMendsItThereToo) {
  std::vector<FixtureFile> old_files = {files[0], {"old.txt", "old", 0, ""}};
  Manifest previous = testing::make_set(dir / "server", "set-1", old_files);
  testing::install_files(root / "set-1", old_files);
  ASSERT_EQ(record_verified(root / "set-1", previous, {}), true);
  auto d = downloader(manifest, {previous});
  ASSERT_TRUE(ran(*d));
  fs::path encoder = d->set_dir() / "model/encoder.onnx";
  ASSERT_EQ(fs::hard_link_count(encoder), 2u);
  testing::rot_under_the_record(d->set_dir(), manifest, files[0].path, 5000);
  ASSERT_EQ(record_verified(root / "set-1", previous, {files[0].path, "old.txt"}), true);
  // What a failed load then finds, reading the set whole.
  ASSERT_EQ(d->check_installed(CheckDepth::Content)->damaged, std::vector<std::string>{files[0].path});
  std::size_t before = fetches().size();

  ASSERT_TRUE(ran(*d));
  EXPECT_EQ(fetches().size(), before + manifest.files[0].parts.size());
  EXPECT_EQ(sha256_file(encoder), manifest.files[0].sha256);
  EXPECT_TRUE(d->check_installed(CheckDepth::Content)->installed());
  // The other set's copy was the damaged file: it is the repaired one now,
  // and its record vouches for it.
  EXPECT_EQ(metadata_of(root / "set-1" / files[0].path)->st_ino, metadata_of(encoder)->st_ino);
  Downloader other(root, previous, "", {}, nullptr, nullptr);
  EXPECT_TRUE(SetRecord::read(other.set_dir(), previous).matches());
  auto other_check = other.check_installed(CheckDepth::Content);
  EXPECT_TRUE(other_check->installed());
  EXPECT_FALSE(check_files(other.set_dir(), previous, {})->changed);
  EXPECT_FALSE(check_files(d->set_dir(), manifest, {})->changed);
}

// A staged file that an earlier run linked to the other set's copy, and
// that still waits for parts, is never written into: the other set keeps
// its bytes, whatever they are.
TEST_F(DownloadSet, AStagedLinkToAnotherSetsFileIsNeverWrittenThrough) {
  std::vector<FixtureFile> old_files = {files[0]};
  Manifest previous = testing::make_set(dir / "server", "set-1", old_files);
  old_files[0].content[kPart + 10] ^= 1;  // not the manifest's: never reused
  testing::install_files(root / "set-1", old_files);
  fs::path staged = root / ".partial/set-2/files" / files[0].path;
  fs::create_directories(staged.parent_path());
  fs::create_hard_link(root / "set-1" / files[0].path, staged);
  ASSERT_TRUE(write_atomic(root / ".partial/set-2/state.json", partial_state_json({"set-2", {"00-00.gz"}, {}})));

  auto d = downloader(manifest, {previous});
  ASSERT_TRUE(ran(*d));
  EXPECT_EQ(sha256_file(d->set_dir() / files[0].path), manifest.files[0].sha256);
  std::string other;
  std::getline(std::ifstream(root / "set-1" / files[0].path, std::ios::binary), other, '\0');
  EXPECT_EQ(other, old_files[0].content);
}

TEST_F(DownloadSet, ACopyVouchedForOnlyByItsLengthAndTimeIsHashedBeforeReuse) {
  std::vector<FixtureFile> old_files = {files[0]};
  Manifest previous = testing::make_set(dir / "server", "set-1", old_files);
  testing::install_files(root / "set-1", old_files);
  ASSERT_EQ(record_verified(root / "set-1", previous, {}), true);
  fs::path copy = root / "set-1" / files[0].path;
  auto kept = fs::last_write_time(copy);
  std::ofstream(copy, std::ios::in | std::ios::out | std::ios::binary) << "#";
  fs::last_write_time(copy, kept);
  ASSERT_TRUE(SetRecord::read(root / "set-1", previous).matches());
  auto d = downloader(manifest, {previous});
  ASSERT_TRUE(ran(*d));
  EXPECT_EQ(fs::hard_link_count(d->set_dir() / "model/encoder.onnx"), 1u);
  EXPECT_EQ(fetches().size(), 5u);
}

TEST_F(DownloadSet, AnUnvouchedCopyIsHashedBeforeReuse) {
  std::vector<FixtureFile> old_files = {files[0]};
  Manifest previous = testing::make_set(dir / "server", "set-1", old_files);
  old_files[0].content[5] ^= 1;  // same length, other bytes, no record
  testing::install_files(root / "set-1", old_files);
  auto d = downloader(manifest, {previous});
  ASSERT_TRUE(ran(*d));
  EXPECT_EQ(fs::hard_link_count(d->set_dir() / "model/encoder.onnx"), 1u);
  EXPECT_EQ(fetches().size(), 5u);
}

TEST_F(DownloadSet, StopsWhileWaitingForAnotherProcessAndShowsItsProgress) {
  fs::create_directories(root);
  auto other = LockFile::open(root / ".lock", true);
  ASSERT_EQ(other->try_lock(), true);
  ASSERT_TRUE(write_atomic(root / ".progress.json", progress_json({"set-2", 40, 90, 77})));
  hooks.lock_poll = std::chrono::milliseconds(20);
  auto d = downloader(manifest);
  std::vector<DownloadState> seen;
  hooks.broadcast = [&] {
    seen.push_back(d->state());
    if (seen.size() == 2) token.cancel();
  };
  auto outcome = run(*d);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DownloadError::Kind::Stopped);
  EXPECT_EQ(outcome.error().message(), "");
  EXPECT_EQ(seen[0], DownloadState::downloading(40, 90));
  EXPECT_EQ(d->state(), DownloadState::none());
  EXPECT_TRUE(fs::exists(root / ".progress.json"));
  EXPECT_TRUE(fetches().empty());
}

TEST_F(DownloadSet, ACancelStopsATransferThatReceivesNothing) {
  const Value stalls[] = {{{"stall", true}}, {{"stall_after", 100}}};
  for (const auto& stall : stalls) {
    fs::remove_all(root);
    fs::remove(dir / "server.log");
    server->set_faults({{"/set-2/00-00.gz", {stall}}});
    CancelToken cancel;
    auto d = downloader(manifest);
    std::optional<std::expected<void, DownloadError>> outcome;
    std::thread download([&] { outcome = download_set(*d, hooks, cancel); });
    ASSERT_TRUE(testing::wait_until([&] { return !fetches().empty(); })) << stall;
    cancel.cancel();
    // Far less than the minute the silent socket would take to time out.
    bool ended = testing::wait_until([&] { return d->state() == DownloadState::none(); }, std::chrono::seconds(30));
    download.join();
    EXPECT_TRUE(ended) << stall;
    ASSERT_TRUE(outcome && !*outcome) << stall;
    EXPECT_EQ(outcome->error().kind, DownloadError::Kind::Stopped) << stall;
    EXPECT_EQ(outcome->error().message(), "") << stall;
    EXPECT_FALSE(fs::exists(root / ".progress.json"));
  }
}

// A cancel while a part's bytes arrive keeps every byte received so far in
// the part file, for the next download to ask for the rest.
TEST_F(DownloadSet, ACancelWhileBytesArriveKeepsThemForTheNextDownload) {
  const Part& first = manifest.files[0].parts[0];
  const Part& second = manifest.files[0].parts[1];
  server->set_faults({{"/set-2/00-01.gz", {{{"throttle_ms", 20}, {"chunk", 700}}}}});
  CancelToken cancel;
  DownloadHooks cancelling;
  cancelling.progress_interval = std::chrono::milliseconds(0);
  cancelling.on_progress = [&](std::uint64_t done, std::uint64_t) {
    if (done > first.packed + 1000) cancel.cancel();
  };
  auto d = downloader(manifest);
  auto stopped = download_set(*d, cancelling, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, DownloadError::Kind::Stopped);
  std::uint64_t kept = fs::file_size(root / ".partial/set-2/parts/00-01.gz");
  EXPECT_GT(kept, 1000u);
  EXPECT_LT(kept, second.packed);

  ASSERT_TRUE(ran(*d));
  auto requests = fetches();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[2]["path"], "/set-2/00-01.gz");
  EXPECT_EQ(requests[2]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(is_verified(*d));
}

// A write of the unpacked bytes that fails while the part's bytes still
// stream in ends the download as a failure to save them, once the part's
// bytes are found to be the published ones (other bytes fail the attempt as
// damaged, whatever the write did); the part received whole is unpacked
// from its file by the next download.
TEST_F(DownloadSet, AFailedWriteWhileUnpackingIsAFailureToSave) {
  // Compresses to about two thirds: the part file stays below the limit, the file does not.
  std::vector<FixtureFile> big = {{"model/big.onnx", testing::random_bytes_text(3 << 20, 9), 0, ""}};
  Manifest m = testing::make_set(dir / "server", "set-3", big);
  ASSERT_LT(m.packed, 2'500'000u);
  auto d = downloader(m);
  auto limited_run = [&] {
    struct rlimit before {};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 2'500'000;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto outcome = run(*d);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    return outcome;
  };
  Value other = {{"gzip_time", 1}};
  server->set_faults({{"/set-3/00-00.gz", {other, other, other}}});
  auto damaged = limited_run();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "a part of the speech model (00-00.gz) kept arriving damaged");
  EXPECT_FALSE(fs::exists(root / ".partial/set-3/parts/00-00.gz"));
  fs::remove(dir / "server.log");

  auto failed = limited_run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the speech model could not be saved: File too large");
  EXPECT_EQ(fs::file_size(root / ".partial/set-3/parts/00-00.gz"), m.packed);

  ASSERT_TRUE(ran(*d));
  EXPECT_EQ(fetches().size(), 1u);
  EXPECT_EQ(sha256_file(d->set_dir() / "model/big.onnx"), m.files[0].sha256);
}

// The built-in sets at full size, as sparse files: only metadata is read.
TEST(BuiltinUpgrade, LinksTheEightSharedFilesAndNeedsSpaceForTheRest) {
  test_support::TempFolder folder("upgrade");
  const fs::path& root = folder.path();
  Manifest current = *read_manifest(builtin_manifest_text());
  Manifest previous = *read_manifest(builtin_previous_manifest_text());
  testing::install_sparse_verified_set(root, previous);

  struct Case {
    std::vector<Manifest> others;
    std::uint64_t free;
    std::string message;
  } cases[] = {
      {{}, 1'200'000'000, "this computer needs 2.3 GB free for the speech model and has 1.2 GB"},
      {{previous}, 300'000'000, "this computer needs 0.4 GB free for the speech model and has 0.3 GB"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / ".partial");
    Downloader d(root, current, "http://127.0.0.1:9/", c.others, make_http_fetcher(),
                 [&](const fs::path&) { return std::optional<std::uint64_t>(c.free); });
    CancelToken token;
    auto outcome = download_set(d, {}, token);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.message);
  }
  auto state = read_partial_state(root / ".partial" / current.set / "state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->reused.size(), 8u);
  EXPECT_EQ(total_packed(current, *state), 129'581'178u);
  EXPECT_EQ(current.size + current.size / 10 - size_done(current, *state), 375'799'978u);
  EXPECT_EQ(fs::hard_link_count(root / ".partial" / current.set / "files" / current.files[0].path), 2u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace speech
