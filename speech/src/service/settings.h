// The constants and configuration of the service, filled once by main.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "download/ranged_fetcher.h"
#include "models/manifest.h"

namespace speech {

struct Settings {
  std::filesystem::path root;                                         // the data root
  Manifest manifest;                                                  // the current set
  std::string base_url;                                               // download base URL, ending in "/"
  std::optional<Manifest> previous;                                   // the previous set
  std::chrono::milliseconds idle_limit = std::chrono::seconds(90);    // a recording untouched this long is stale
  std::chrono::milliseconds engine_idle = std::chrono::seconds(600);  // the engine is freed after this long unused
  std::chrono::milliseconds sweep_interval = std::chrono::seconds(5);
  std::shared_ptr<RangedFetcher> fetcher;
  std::uint64_t max_open = 3;
  std::uint32_t recording_limit = 180;  // seconds
  // Beyond the recording limit, the age at which a recording is stale.
  std::chrono::milliseconds age_margin = std::chrono::seconds(60);
  // How long a failed download holds back the automatic restart.
  std::chrono::milliseconds download_retry = std::chrono::seconds(300);
  // How long a verification that failed with an error holds back the next one.
  std::chrono::milliseconds verify_retry = std::chrono::seconds(60);
  // How long op version's live mode may answer from the last computed status.
  std::chrono::milliseconds live_reuse = std::chrono::milliseconds(100);
  // Whether a set's files are checked against its record before each load;
  // only a benchmark that measures the check switches it off.
  bool check_before_load = true;
  // How often the download looks at a lock held by another process.
  std::chrono::milliseconds lock_poll = std::chrono::milliseconds(300);
};

}  // namespace speech
