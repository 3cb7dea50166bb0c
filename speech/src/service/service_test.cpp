#include "service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "download/testing/model_fixture.h"
#include "models/builtin_manifests.h"
#include "test_support/temp_folder.h"
#include "testing/print_status.h"

namespace speech {

// Stand-ins for the engine library's types: the Service only holds them.
class Engine {
 public:
  explicit Engine(std::filesystem::path d, bool s) : dir(std::move(d)), streaming(s) {}
  std::filesystem::path dir;
  std::atomic<bool> streaming;
};
// A recording that is never used: the sweep only looks at whether it is there.
class UnusedRecording : public RecordingState {
 public:
  std::expected<AppendProgress, EngineError> append(std::span<const int16_t>) override { return {}; }
  std::vector<Piece> pieces() const override { return {}; }
  bool is_streaming() const override { return false; }
  std::expected<Finished, EngineError> finish() override { return {}; }
};

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixtureFile;

// The recognition library ending the process during a load: a load that
// never returns, and the mark of a process that ended.
struct ProcessEnded {};

class FakeLoader : public EngineLoader {
 public:
  std::expected<std::shared_ptr<Engine>, std::string> load(const fs::path& dir) override {
    ++loads;
    std::this_thread::sleep_for(load_time);
    if (throws > 0 && throws-- > 0) throw std::runtime_error("no memory for the recognisers");
    if (ends_process) {
      testing::end_a_process_while_it_loads(dir, *ends_process);
      throw ProcessEnded{};
    }
    if (!fail_with.empty() && (fail_in.empty() || dir == fail_in)) return std::unexpected(fail_with);
    return std::make_shared<Engine>(dir, fs::exists(dir / "stream/tokens.txt"));
  }
  bool is_streaming(const Engine& e) override { return e.streaming; }
  std::expected<bool, LoadFailed> reload_streaming(Engine& e, const fs::path& dir) override {
    reloaded_from = dir;
    e.streaming = fs::exists(dir / "stream/tokens.txt");
    return e.streaming.load();
  }
  std::atomic<int> loads{0};
  std::chrono::milliseconds load_time{0};
  std::string fail_with;
  fs::path fail_in;            // the set whose loads fail with `fail_with`; empty: every set
  std::atomic<int> throws{0};  // loads that still throw
  std::optional<testing::LoadEnd> ends_process;
  fs::path reloaded_from;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { root = dir / "root"; }

  // The verification and download threads hold their Service while they run
  // and use the hashing and HTTP libraries, which the process tears down at
  // exit: each test ends only after every Service it made has gone, so that
  // no thread of it outlives the test.
  void TearDown() override {
    for (auto& made : services)
      EXPECT_TRUE(wait_until([&] { return made.expired(); })) << "a thread of the service still runs";
  }

  static bool wait_until(auto done) { return testing::wait_until(done); }

  std::shared_ptr<Service> make(Manifest current, std::optional<Manifest> previous, std::string base_url) {
    Settings s;
    s.root = root;
    s.manifest = std::move(current);
    s.previous = std::move(previous);
    s.base_url = std::move(base_url);
    s.fetcher = make_http_fetcher();
    s.idle_limit = 90s;
    s.engine_idle = 600s;
    s.lock_poll = 20ms;
    // Threads of the service may outlive the test: they share only `shared`.
    auto service = Service::make(
        s, loader, [shared = shared] { return shared->start + std::chrono::milliseconds(shared->clock_ms.load()); },
        [](const fs::path&) { return std::optional<std::uint64_t>(); });
    services.push_back(service);
    service->add_listener([shared = shared](const Status& st) {
      std::lock_guard guard(shared->heard_lock);
      shared->heard.push_back(st);
    });
    return service;
  }

  static void wait_for_download(Service& service) {
    wait_until([&] { return !service.download_running(); });
    ASSERT_FALSE(service.download_running());
  }

  void advance(std::chrono::milliseconds by) { shared->clock_ms += by.count(); }

  // A verified installed copy of the files.
  void install(const std::string& set, const Manifest& m, const std::vector<FixtureFile>& files) {
    testing::install_files(root / set, files);
    ASSERT_EQ(record_verified(root / set, m, {}), true);
  }

  test_support::TempFolder folder{"service"};
  fs::path dir = folder.path(), root;
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  struct Shared {
    MonotonicTime start = monotonic_now();
    std::atomic<std::int64_t> clock_ms{0};
    std::mutex heard_lock;  // guards heard
    std::vector<Status> heard;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::vector<std::weak_ptr<Service>> services;
};

// The two built-in sets at full size; the previous one optionally installed as verified sparse files.
class BuiltinSets : public ServiceTest {
 protected:
  void install_sparse_previous() { testing::install_sparse_verified_set(root, previous); }
  Manifest current = *read_manifest(builtin_manifest_text());
  Manifest previous = *read_manifest(builtin_previous_manifest_text());
};

TEST_F(BuiltinSets, FreshRootIsMissingTheWholeSet) {
  auto service = make(current, previous, "http://127.0.0.1:9/");
  EXPECT_EQ(service->compute_status(), (Status{StatusMissing{2065720253, 1446999970}}));
  EXPECT_EQ(service->ensure_engine().error(), ServiceError::not_installed());
  EXPECT_FALSE(service->download_running());
  EXPECT_FALSE(service->live_is_streaming());
}

TEST_F(BuiltinSets, RunsOnThePreviousSetWhileTheUpgradeDownloadsThenRetriesAfterTheHoldBack) {
  install_sparse_previous();
  auto service = make(current, previous, "http://127.0.0.1:9/");
  Status first = service->compute_status();
  EXPECT_EQ(first, (Status{StatusReady{false, false, StatusDownloading{0, 129'581'178}}}));
  wait_for_download(*service);  // port 9 refuses the connection
  auto failed = service->compute_status();
  auto* ready = std::get_if<StatusReady>(&failed);
  ASSERT_TRUE(ready && ready->upgrade);
  auto* error = std::get_if<StatusError>(&*ready->upgrade);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message.starts_with("the speech model could not be downloaded: ")) << error->message;
  EXPECT_FALSE(service->download_running());

  advance(299s);
  service->compute_status();
  EXPECT_FALSE(service->download_running());
  advance(2s);
  auto again = service->compute_status();
  EXPECT_TRUE(std::holds_alternative<StatusDownloading>(*std::get<StatusReady>(again).upgrade));
  wait_for_download(*service);

  // The engine loads from the previous set meanwhile.
  ASSERT_TRUE(service->ensure_engine());
  EXPECT_EQ(loader->loads, 1);
  wait_for_download(*service);
  auto loaded = std::get<StatusReady>(service->compute_status());
  EXPECT_TRUE(loaded.loaded);
  EXPECT_TRUE(loaded.upgrade);
}

TEST_F(BuiltinSets, CancelHoldsAutomaticDownloadsUntilTheNextRequest) {
  install_sparse_previous();
  auto service = make(current, previous, "http://127.0.0.1:9/");
  service->cancel_download();
  // Nothing downloads, so the status shows no upgrade in progress.
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, false, std::nullopt}}));
  EXPECT_FALSE(service->download_running());
  service->start_download(true);
  EXPECT_TRUE(service->download_running());
  wait_for_download(*service);
}

class SmallSets : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    old_files = {{"offline/model.onnx", testing::random_bytes_text(5000, 3), 2048, ""}, {"vad.onnx", "vad", 0, ""}};
    new_files = old_files;
    new_files[0].part_set = new_files[1].part_set = "set-1";
    new_files.push_back({"stream/tokens.txt", testing::random_bytes_text(3000, 4), 0, ""});
    previous = testing::make_set(dir / "server", "set-1", old_files);
    current = testing::make_set(dir / "server", "set-2", new_files);
    server = std::make_unique<testing::ModelServer>(dir / "server");
  }
  std::vector<FixtureFile> old_files, new_files;
  Manifest previous, current;
  std::unique_ptr<testing::ModelServer> server;
};

TEST_F(SmallSets, DownloadInstallsTheSetAndPreloadLoadsIt) {
  auto service = make(current, std::nullopt, server->base_url());
  EXPECT_TRUE(std::holds_alternative<StatusMissing>(service->compute_status()));
  service->start_download(true);
  wait_for_download(*service);
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, false, std::nullopt}}));
  {
    std::lock_guard guard(shared->heard_lock);
    EXPECT_TRUE(std::any_of(shared->heard.begin(), shared->heard.end(),
                            [](const Status& s) { return std::holds_alternative<StatusDownloading>(s); }));
  }
  loader->load_time = 100ms;
  std::expected<std::shared_ptr<Engine>, ServiceError> a, b;
  std::thread other([&] { a = service->ensure_engine(); });
  b = service->ensure_engine();
  other.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(loader->loads, 1);
  EXPECT_EQ((*a)->dir, root / "set-2");
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{true, true, std::nullopt}}));
  EXPECT_TRUE(service->live_is_streaming());
}

TEST_F(SmallSets, PollsAndPreloadsDuringTheDownloadNeverBreakTheInstall) {
  testing::install_files(root / "set-2", new_files);  // unverified leftovers of an earlier install
  auto service = make(current, std::nullopt, server->base_url());
  service->start_download(true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i)
    pollers.emplace_back([&] {
      while (!stop) {
        service->compute_status();
        auto loaded = service->preload();
        if (!loaded) {
          EXPECT_EQ(loaded.error(), ServiceError::not_installed());
        }
      }
    });
  wait_for_download(*service);
  stop = true;
  for (auto& t : pollers) t.join();
  EXPECT_TRUE(is_verified(service->current()));
  ASSERT_TRUE(service->preload());
}

// Every file holds what the manifest names, and the library refuses the set:
// its answer stands, with no load and no read per request, until the files
// change or a download ends.
TEST_F(SmallSets, ASetTheLibraryRefusesIsNotLoadedAgainUntilAStampChangesOrADownloadEnds) {
  install("set-2", current, new_files);
  loader->fail_with = "the speech models could not be loaded: the streaming model does not read";
  const ServiceError refused = ServiceError::unavailable(loader->fail_with);
  auto service = make(current, std::nullopt, server->base_url());
  for (int request = 0; request < 5; ++request) EXPECT_EQ(service->preload().error(), refused);
  EXPECT_EQ(loader->loads, 1);
  EXPECT_EQ(service->compute_status(), (Status{StatusError{loader->fail_with}}));
  EXPECT_FALSE(service->download_running());  // nothing to fetch

  // The same content written again: new stamps, a new attempt.
  fs::path vad = root / "set-2" / "vad.onnx";
  std::ofstream(vad, std::ios::binary | std::ios::trunc) << new_files[1].content;
  EXPECT_EQ(service->preload().error(), refused);
  EXPECT_EQ(service->preload().error(), refused);
  EXPECT_EQ(loader->loads, 2);

  loader->fail_with.clear();
  EXPECT_EQ(service->preload().error(), refused);
  service->start_download(true);
  wait_for_download(*service);
  EXPECT_EQ(server->requests().size(), 0u);
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, false, std::nullopt}}));
  EXPECT_TRUE(service->preload());
  EXPECT_EQ(loader->loads, 3);
}

TEST_F(SmallSets, ASetTheLibraryRefusesLeavesThePreviousSetServing) {
  install("set-1", previous, old_files);
  install("set-2", current, new_files);
  loader->fail_in = root / "set-2";
  loader->fail_with = "the speech models could not be loaded: the streaming model does not read";
  auto service = make(current, previous, server->base_url());
  auto engine = service->ensure_engine();
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ((*engine)->dir, root / "set-1");
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{true, false, StatusError{loader->fail_with}}}));
  engine->reset();
  advance(601s);
  service->sweep_recordings();  // unloads
  engine = service->ensure_engine();
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ((*engine)->dir, root / "set-1");
  EXPECT_EQ(loader->loads, 3);  // set-2 once, set-1 twice
  EXPECT_FALSE(service->download_running());
}

// The library ended the process during a load (the first start), and again
// once the next start had read the set whole and found it intact: the start
// after answers why instead of loading the set a third time, and so does
// every start after it, without reading the set, until its files change.
TEST_F(SmallSets, ASetDuringWhoseLoadsTheProcessEndedTwiceIsNotLoadedAtTheNextStart) {
  install("set-2", current, new_files);
  testing::end_a_process_while_it_loads(root / "set-2");
  loader->ends_process = testing::LoadEnd::Library;
  EXPECT_THROW(make(current, std::nullopt, server->base_url())->preload(), ProcessEnded);
  EXPECT_EQ(loader->loads, 1);

  const std::string stopped =
      "the speech models could not be loaded: the recognition library ended the speech service during 2 loads of "
      "set-2 in a row; downloading the speech model again gives it a new attempt";
  for (int start = 0; start < 2; ++start) {
    auto service = make(current, std::nullopt, server->base_url());
    std::uint64_t before = testing::bytes_read_so_far();
    EXPECT_EQ(service->preload().error(), ServiceError::unavailable(stopped));
    EXPECT_EQ(service->compute_status(), (Status{StatusError{stopped}}));
    if (start == 1) {
      EXPECT_LT(testing::bytes_read_so_far() - before, 5000u);  // no file read
    }
  }
  EXPECT_EQ(loader->loads, 1);

  loader->ends_process.reset();
  fs::path vad = root / "set-2" / "vad.onnx";
  std::ofstream(vad, std::ios::binary | std::ios::trunc) << new_files[1].content;
  EXPECT_TRUE(make(current, std::nullopt, server->base_url())->preload());
  EXPECT_EQ(loader->loads, 2);
}

// Only loads that end the process one after the other count: a set that
// loaded since is tried again after the next one.
TEST_F(SmallSets, AnEndedLoadAfterOneThatWorkedIsTriedAgain) {
  install("set-2", current, new_files);
  for (int start = 0; start < 3; ++start) {
    testing::end_a_process_while_it_loads(root / "set-2");
    EXPECT_TRUE(make(current, std::nullopt, server->base_url())->preload()) << start;
  }
  EXPECT_EQ(loader->loads, 3);
  EXPECT_EQ(read_verified(root / "set-2" / "verified.json")->library_ends, 0u);
}

// A kill during a load (the OOM killer picks the process at its peak, a
// force-quit ends one that looks hung) is no verdict of the library on the
// set: after two in a row the next start loads the set, and nothing counts.
TEST_F(SmallSets, KillsDuringLoadsLeaveTheSetToBeLoadedAgain) {
  install("set-2", current, new_files);
  testing::end_a_process_while_it_loads(root / "set-2", testing::LoadEnd::Kill);
  loader->ends_process = testing::LoadEnd::Kill;
  EXPECT_THROW(make(current, std::nullopt, server->base_url())->preload(), ProcessEnded);
  loader->ends_process.reset();
  EXPECT_TRUE(make(current, std::nullopt, server->base_url())->preload());
  EXPECT_EQ(loader->loads, 2);
  EXPECT_EQ(read_verified(root / "set-2" / "verified.json")->library_ends, 0u);
}

// A mark that no load holds and that this process cannot remove (the data
// root read-only, or another user's; a folder of that name cannot be
// removed as a file by anyone): one read of the set answers it.
TEST_F(ServiceTest, AMarkThatCannotBeRemovedIsAnsweredByOneReadOfTheSet) {
  std::vector<FixtureFile> files = {{"model.onnx", testing::random_bytes_text(1 << 20, 5), 0, ""}};
  Manifest m = testing::make_set(dir / "server", "set-4", files);
  install("set-4", m, files);
  fs::path mark = root / "set-4" / ".loading-999999";
  fs::create_directory(mark);
  auto service = make(m, std::nullopt, "http://127.0.0.1:9/");
  std::uint64_t before = testing::bytes_read_so_far();
  auto read = [&] { return testing::bytes_read_so_far() - before; };
  std::atomic<bool> answered{false};
  std::expected<void, ServiceError> preloaded;
  std::thread preload([&] {
    preloaded = service->preload();
    answered = true;
  });
  wait_until([&] { return answered || read() > (4u << 20); });
  EXPECT_TRUE(answered) << "the set was read " << read() / (1 << 20) << " times without an answer";
  fs::remove(mark);  // lets a check that goes round for ever end
  preload.join();
  EXPECT_TRUE(preloaded);
  EXPECT_GE(read(), 1u << 20);
  EXPECT_LT(read(), 2u << 20);
  EXPECT_EQ(loader->loads, 1);
}

TEST_F(SmallSets, UnverifiedSetIsVerifiedInTheBackground) {
  testing::install_files(root / "set-2", new_files);
  auto service = make(current, std::nullopt, server->base_url());
  EXPECT_EQ(service->compute_status(), (Status{StatusVerifying{}}));
  wait_until([&] { return is_verified(service->current()); });
  wait_until([&] { return !std::holds_alternative<StatusVerifying>(service->compute_status()); });
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, false, std::nullopt}}));
}

TEST_F(SmallSets, ADamagedSetShowsTheLoadErrorAndADownloadFetchesOnlyTheDamagedFile) {
  new_files[2].content[0] ^= 1;
  testing::install_files(root / "set-2", new_files);
  auto service = make(current, std::nullopt, server->base_url());
  EXPECT_EQ(service->compute_status(), (Status{StatusVerifying{}}));
  const std::string damaged = "the speech models could not be loaded: stream/tokens.txt is damaged";
  wait_until([&] { return !std::holds_alternative<StatusVerifying>(service->compute_status()); });
  EXPECT_EQ(service->compute_status(), (Status{StatusError{damaged}}));
  EXPECT_EQ(service->preload().error(), ServiceError::unavailable(damaged));
  EXPECT_TRUE(fs::exists(root / "set-2" / "offline/model.onnx"));
  service->start_download(true);
  wait_for_download(*service);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/set-2/02-00.gz");
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, false, std::nullopt}}));
  EXPECT_TRUE(service->preload());
}

TEST_F(SmallSets, ADamagedFileFoundByTheLoadLeavesThePreviousSetRunningWhileItIsFetched) {
  install("set-1", previous, old_files);
  install("set-2", current, new_files);
  fs::path tokens = root / "set-2" / "stream/tokens.txt";
  auto kept = fs::last_write_time(tokens);
  std::ofstream(tokens, std::ios::in | std::ios::out | std::ios::binary) << "#";
  fs::last_write_time(tokens, kept);  // the record's length and time still match
  auto service = make(current, previous, server->base_url());
  auto engine = service->ensure_engine();
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ((*engine)->dir, root / "set-1");
  EXPECT_EQ(loader->loads, 1);  // the damaged set never reached the library
  wait_for_download(*service);
  wait_until([&] { return (*engine)->streaming.load(); });
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{true, true, std::nullopt}}));
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/set-2/02-00.gz");
}

// Content changed under stamps that still vouch for it reaches the library
// once; the failed load then has the set read whole, names the file, and a
// download repairs it.
TEST_F(SmallSets, ALoadThatFailsHasTheSetReadWholeAndADownloadRepairsWhatItFound) {
  install("set-2", current, new_files);
  testing::rot_under_the_record(root / "set-2", current, "stream/tokens.txt", 7);
  loader->fail_with = "the speech models could not be loaded: the streaming model does not read";
  auto service = make(current, std::nullopt, server->base_url());
  const std::string damaged = "the speech models could not be loaded: stream/tokens.txt is damaged";
  EXPECT_EQ(service->preload().error(), ServiceError::unavailable(damaged));
  EXPECT_EQ(service->compute_status(), (Status{StatusError{damaged}}));
  EXPECT_EQ(service->preload().error(), ServiceError::unavailable(damaged));
  EXPECT_EQ(loader->loads, 1);  // the second time, the check refused it
  loader->fail_with.clear();
  service->start_download(true);
  wait_for_download(*service);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/set-2/02-00.gz");
  EXPECT_TRUE(service->preload());
}

// A start after a load that never ended (the library ended the process)
// reads the set whole before it loads, and lives to answer.
TEST_F(SmallSets, AStartAfterALoadThatNeverEndedNamesTheFileTheStampsHid) {
  install("set-2", current, new_files);
  testing::rot_under_the_record(root / "set-2", current, "vad.onnx", 1);
  testing::end_a_process_while_it_loads(root / "set-2");
  auto service = make(current, std::nullopt, server->base_url());
  const std::string damaged = "the speech models could not be loaded: vad.onnx is damaged";
  EXPECT_EQ(service->preload().error(), ServiceError::unavailable(damaged));
  EXPECT_EQ(loader->loads, 0);
  EXPECT_EQ(service->compute_status(), (Status{StatusError{damaged}}));
}

// The status follows the repair, with nothing loaded since.
TEST_F(SmallSets, TheEndOfARepairEndsTheLoadErrorItWasFor) {
  install("set-2", current, new_files);
  fs::path tokens = root / "set-2" / "stream/tokens.txt";
  auto kept = fs::last_write_time(tokens);
  std::ofstream(tokens, std::ios::in | std::ios::out | std::ios::binary) << "#";
  fs::last_write_time(tokens, kept);
  auto service = make(current, std::nullopt, server->base_url());
  const std::string damaged = "the speech models could not be loaded: stream/tokens.txt is damaged";
  EXPECT_EQ(service->preload().error(), ServiceError::unavailable(damaged));
  EXPECT_EQ(service->compute_status(), (Status{StatusError{damaged}}));
  service->start_download(true);
  wait_for_download(*service);
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, false, std::nullopt}}));
  EXPECT_EQ(loader->loads, 0);
}

// As with a damaged set that is not installed, the previous set is checked
// first and then served from.
TEST_F(SmallSets, ADamagedCurrentSetRunsOnAPreviousSetCheckedFirst) {
  testing::install_files(root / "set-1", old_files);  // no record yet
  install("set-2", current, new_files);
  fs::path tokens = root / "set-2" / "stream/tokens.txt";
  auto kept = fs::last_write_time(tokens);
  std::ofstream(tokens, std::ios::in | std::ios::out | std::ios::binary) << "#";
  fs::last_write_time(tokens, kept);
  server->set_faults({{"/set-2/02-00.gz", {{{"status", 500}}}}});
  auto service = make(current, previous, server->base_url());
  auto engine = service->ensure_engine();
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ((*engine)->dir, root / "set-1");
  EXPECT_TRUE(is_verified(*service->previous()));
  wait_for_download(*service);
}

// After an upgrade both sets hold their shared files as one inode each. One
// damaged there takes neither set for good: while it is fetched the answer
// says so, and the repair makes both sets whole.
TEST_F(SmallSets, ADamagedFileBothSetsShareIsRepairedForBoth) {
  install("set-1", previous, old_files);
  auto service = make(current, previous, server->base_url());
  service->start_download(true);
  wait_for_download(*service);
  fs::path shared_file = root / "set-2" / "offline/model.onnx";
  ASSERT_EQ(fs::hard_link_count(shared_file), 2u);
  auto kept = fs::last_write_time(shared_file);
  std::ofstream(shared_file, std::ios::in | std::ios::out | std::ios::binary) << "#";
  fs::last_write_time(shared_file, kept);  // both records' lengths and times still match
  server->set_faults({{"/set-1/00-00.gz", {{{"stall", true}}}}});
  std::size_t before = server->requests().size();

  const ServiceError repairing = ServiceError::unavailable("the speech models are being repaired");
  EXPECT_EQ(service->ensure_engine().error(), repairing);
  ASSERT_TRUE(wait_until([&] { return server->requests().size() > before; }));
  EXPECT_EQ(service->ensure_engine().error(), repairing);
  EXPECT_EQ(loader->loads, 0);
  service->cancel_download();
  wait_for_download(*service);

  service->start_download(true);
  wait_for_download(*service);
  for (Downloader* d : {&service->current(), service->previous()}) {
    auto whole = d->check_installed(CheckDepth::Content);
    EXPECT_TRUE(whole && whole->installed()) << d->manifest.set;
  }
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, false, std::nullopt}}));
  auto engine = service->ensure_engine();
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ((*engine)->dir, root / "set-2");
}

// The figure counts what the download will take unread, no more.
TEST_F(SmallSets, TheBytesStillNeededCountOnlyCopiesTheRecordVouchesFor) {
  install("set-1", previous, old_files);
  Settings settings;
  settings.root = root;
  settings.manifest = current;
  settings.previous = previous;
  MonotonicClock clock = monotonic_now;
  ModelSets sets(settings, nullptr, clock);
  std::uint64_t own = current.files[2].parts[0].packed;
  EXPECT_EQ(sets.packed_still_needed(), own);
  // A record of an earlier release vouches for lengths and times only: the
  // download reads those copies, and may fetch them after all.
  auto record = read_verified(root / "set-1" / "verified.json");
  for (auto& seen : record->files) seen.stamp.reset();
  ASSERT_TRUE(write_atomic(root / "set-1" / "verified.json", verified_json(*record)));
  ASSERT_TRUE(is_verified(*sets.previous()));
  EXPECT_EQ(sets.packed_still_needed(), current.packed);
}

TEST_F(ServiceTest, VerificationErrorIsReportedAndRetriedAfterAHoldBack) {
  // A folder where a file should be: its length matches, reading it fails.
  fs::create_directories(root / "set-3" / "unreadable.onnx");
  auto length = static_cast<std::size_t>(metadata_of(root / "set-3" / "unreadable.onnx")->st_size);
  std::vector<FixtureFile> files = {{"unreadable.onnx", std::string(length, 'x'), 0, ""}};
  auto service = make(testing::make_set(dir / "server", "set-3", files), std::nullopt, "http://127.0.0.1:9/");
  EXPECT_EQ(service->compute_status(), (Status{StatusVerifying{}}));
  Status reported;
  wait_until([&] { return !std::holds_alternative<StatusVerifying>(reported = service->compute_status()); });
  ASSERT_TRUE(std::holds_alternative<StatusError>(reported));
  EXPECT_TRUE(std::get<StatusError>(reported).message.starts_with("the speech model could not be checked: "));
  EXPECT_EQ(service->compute_status(), reported);  // no second hash meanwhile
  advance(61s);
  EXPECT_EQ(service->compute_status(), (Status{StatusVerifying{}}));
}

TEST_F(ServiceTest, PreloadAndStatusNameTheSameCauseForASetThatCannotBeChecked) {
  fs::create_directories(root / "set-3" / "unreadable.onnx");
  auto length = static_cast<std::size_t>(metadata_of(root / "set-3" / "unreadable.onnx")->st_size);
  std::vector<FixtureFile> files = {{"unreadable.onnx", std::string(length, 'x'), 0, ""}};
  auto service = make(testing::make_set(dir / "server", "set-3", files), std::nullopt, "http://127.0.0.1:9/");
  auto loaded = service->preload();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ServiceError::Kind::Unavailable);
  EXPECT_TRUE(loaded.error().text.starts_with("the speech model could not be checked: ")) << loaded.error().text;
  EXPECT_EQ(service->compute_status(), (Status{StatusError{loaded.error().text}}));
}

TEST_F(SmallSets, ALoadThatThrowsLeavesTheSlotFailedAndIsTriedAgain) {
  install("set-2", current, new_files);
  loader->throws = 1;
  auto service = make(current, std::nullopt, server->base_url());
  EXPECT_THROW(service->preload(), std::runtime_error);
  EXPECT_EQ(service->compute_status(),
            (Status{StatusError{"the speech models could not be loaded: the load was interrupted"}}));
  EXPECT_TRUE(service->preload());
  EXPECT_EQ(loader->loads, 2);
}

TEST_F(SmallSets, UpgradeSwitchesALoadedEngineToStreamingAndKeepsThePreviousSet) {
  install("set-1", previous, old_files);
  auto service = make(current, previous, server->base_url());
  auto engine = service->ensure_engine();  // loads set-1 and starts the upgrade
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->dir, root / "set-1");
  wait_for_download(*service);
  wait_until([&] { return (*engine)->streaming.load(); });
  EXPECT_EQ(loader->reloaded_from, root / "set-2");
  EXPECT_TRUE((*engine)->streaming);
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{true, true, std::nullopt}}));
  EXPECT_TRUE(is_verified(service->current()));
  EXPECT_TRUE(SetRecord::read(root / "set-1", previous).matches());
  for (const auto& r : server->requests()) EXPECT_EQ(r.at("path"), "/set-2/02-00.gz");  // the rest was linked
}

TEST_F(SmallSets, SweepRemovesStaleRecordingsAndUnloadsAnIdleEngine) {
  install("set-2", current, new_files);
  auto service = make(current, std::nullopt, server->base_url());
  ASSERT_TRUE(service->preload());
  auto add = [&](const std::string& id, bool in_append) {
    auto entry = std::make_shared<RecordingEntry>();
    if (!in_append) entry->recording.emplace(std::make_unique<UnusedRecording>());
    entry->created = entry->touched = service->now();
    entry->pending_pause = std::make_shared<PauseSlot>("text");
    EXPECT_TRUE(service->recordings().insert_if_room(id, entry, 10));
    return entry;
  };
  auto idle = add("idle", false);
  auto busy = add("busy", true);
  advance(60s);
  auto fresh = add("fresh", false);
  advance(31s);  // idle: 91 s untouched
  service->sweep_recordings();
  EXPECT_EQ(service->recordings().find("idle"), nullptr);
  EXPECT_EQ(service->recordings().size(), 2u);
  EXPECT_TRUE(idle->pending_pause == nullptr);
  {
    std::lock_guard guard(fresh->lock);
    fresh->touched = service->now();
  }
  advance(180s);  // fresh: 211 s old, touched 180 s ago... touch again to stay under the idle limit
  {
    std::lock_guard guard(fresh->lock);
    fresh->touched = service->now();
  }
  advance(30s);  // fresh: 241 s old
  service->sweep_recordings();
  EXPECT_EQ(service->recordings().find("fresh"), nullptr);
  EXPECT_NE(service->recordings().find("busy"), nullptr);  // its append is running
  advance(600s);
  service->sweep_recordings();
  EXPECT_TRUE(std::get<StatusReady>(service->compute_status()).loaded);  // a recording is open
  service->remove_recording("busy");
  service->sweep_recordings();
  EXPECT_FALSE(std::get<StatusReady>(service->compute_status()).loaded);
}

}  // namespace
}  // namespace speech
