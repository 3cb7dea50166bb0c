// The Service with the real engine library, over the generated tiny model set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "download/testing/model_fixture.h"
#include "engine/engine.h"
#include "service/engine_library_loader.h"
#include "service/service.h"
#include "test_support/temp_folder.h"
#include "testing/print_status.h"

namespace speech {

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixtureFile;

constexpr std::string_view kStreamingDir =
    "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05";

// The generated set's files, in a stable order; with or without the streaming model.
std::vector<FixtureFile> generated_files(bool with_streaming) {
  fs::path models = std::getenv("LUMARETH_TEST_MODELS");
  std::vector<FixtureFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(models)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    std::string relative = fs::relative(entry.path(), models).string();
    if (!with_streaming && relative.starts_with(kStreamingDir)) continue;
    std::stringstream bytes;
    bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    files.push_back({relative, bytes.str(), 0, ""});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

class EngineService : public ::testing::Test {
 protected:
  // The download thread holds its Service, with the engine it may have
  // loaded, while it ends: each test ends only after every Service it made
  // has gone, so that none is torn down under the process's exit.
  void TearDown() override {
    for (auto& made : services)
      EXPECT_TRUE(wait_until([&] { return made.expired(); })) << "a thread of the service still runs";
  }

  static bool wait_until(auto done) { return testing::wait_until(done); }

  std::shared_ptr<Service> make(Manifest current, std::optional<Manifest> previous, const std::string& base_url) {
    Settings s;
    s.root = dir / "root";
    s.manifest = std::move(current);
    s.previous = std::move(previous);
    s.base_url = base_url;
    s.fetcher = make_http_fetcher();
    auto service = Service::make(std::move(s), make_engine_library_loader(180));
    services.push_back(service);
    return service;
  }

  static void wait_for_download(Service& service) {
    wait_until([&] { return !service.download_running(); });
    ASSERT_FALSE(service.download_running());
  }

  test_support::TempFolder folder{"engine-service"};
  fs::path dir = folder.path();
  std::vector<std::weak_ptr<Service>> services;
};

TEST_F(EngineService, PreloadLoadsTheEngineFromADownloadedSet) {
  auto files = generated_files(true);
  Manifest m = testing::make_set(dir / "server", "zh-en-test", files);
  testing::ModelServer server(dir / "server");
  auto service = make(m, std::nullopt, server.base_url());
  service->start_download(true);
  wait_for_download(*service);
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{false, true, std::nullopt}}));
  ASSERT_TRUE(service->preload());
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{true, true, std::nullopt}}));
  EXPECT_TRUE(service->live_is_streaming());
}

TEST_F(EngineService, InstalledUpgradeAddsStreamingToTheLoadedEngine) {
  auto old_files = generated_files(false);
  Manifest previous = testing::make_set(dir / "server", "set-old", old_files);
  testing::install_files(dir / "root" / "set-old", old_files);
  ASSERT_EQ(record_verified(dir / "root" / "set-old", previous, {}), true);
  Manifest current = testing::make_set(dir / "server", "set-new", generated_files(true));
  testing::ModelServer server(dir / "server");
  auto service = make(current, previous, server.base_url());
  auto engine = service->ensure_engine();  // from the previous set; the upgrade starts
  ASSERT_TRUE(engine) << engine.error().text;
  wait_for_download(*service);
  // The switch follows the end of the download on its thread.
  wait_until([&] { return (*engine)->is_streaming(); });
  EXPECT_TRUE((*engine)->is_streaming());
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{true, true, std::nullopt}}));
}

// A start must not read the whole set again (2 GB in production): a file the
// record vouches for by its stamp is not read before the library loads.
TEST_F(EngineService, AStartReadsNoFileTheRecordVouchesFor) {
  auto files = generated_files(true);
  constexpr std::size_t kLarge = 16 << 20;
  files.push_back({"extra/large.bin", std::string(kLarge, 'x'), 0, ""});
  Manifest m = testing::make_set(dir / "server", "zh-en-test", files);
  fs::path set = dir / "root" / "zh-en-test";
  testing::install_files(set, files);
  ASSERT_EQ(record_verified(set, m, {}), true);
  auto service = make(m, std::nullopt, "http://127.0.0.1:9/");
  std::uint64_t before = testing::bytes_read_so_far();
  ASSERT_TRUE(service->preload());
  EXPECT_LT(testing::bytes_read_so_far() - before, kLarge);
}

TEST_F(EngineService, ADamagedFileIsNeverHandedToTheLibraryShowsInTheStatusAndIsFetchedAlone) {
  auto files = generated_files(true);
  Manifest m = testing::make_set(dir / "server", "zh-en-test", files);
  fs::path set = dir / "root" / "zh-en-test";
  testing::install_files(set, files);
  ASSERT_EQ(record_verified(set, m, {}), true);
  // A line the library cannot read ends the whole process once it is handed over.
  fs::path damaged = set / kStreamingDir / "tokens.txt";
  auto written = fs::last_write_time(damaged);
  {
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.write("x y z", 5);
  }
  fs::last_write_time(damaged, written);
  ASSERT_TRUE(SetRecord::read(set, m).matches());

  testing::ModelServer server(dir / "server");
  auto service = make(m, std::nullopt, server.base_url());
  const std::string failure =
      "the speech models could not be loaded: " + std::string(kStreamingDir) + "/tokens.txt is damaged";
  EXPECT_EQ(service->preload().error(), ServiceError::unavailable(failure));
  EXPECT_EQ(service->compute_status(), (Status{StatusError{failure}}));
  EXPECT_EQ(service->preload().error(), ServiceError::unavailable(failure));
  // The repair fetches the damaged file alone; the rest stays in place.
  service->start_download(true);
  wait_for_download(*service);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const SetFile& tokens = *std::find_if(m.files.begin(), m.files.end(), [&](const SetFile& f) {
    return f.path == std::string(kStreamingDir) + "/tokens.txt";
  });
  EXPECT_EQ(requests[0]["path"], "/zh-en-test/" + tokens.parts[0].name);
  ASSERT_TRUE(service->preload());
  EXPECT_EQ(service->compute_status(), (Status{StatusReady{true, true, std::nullopt}}));
}

}  // namespace
}  // namespace speech
