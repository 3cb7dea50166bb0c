// The fake update site for tests: makes the throwaway fixtures (CA, keys,
// signed packages) with make-fixtures.sh and runs update-site.js on a free
// loopback port until the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/child_process.h"
#include "test_support/temp_folder.h"
#include "updater/updater.h"

namespace updater::testing {

class UpdateSite {
 public:
  // Fixtures of release `version` in a fresh folder; the site listening.
  static UpdateSite start(const std::string& version = "0.7.0");
  UpdateSite(UpdateSite&&) = default;
  ~UpdateSite();

  const std::filesystem::path& fixtures() const { return fixtures_->path(); }
  int port() const { return port_; }
  std::string origin() const;
  // The feed URL of a variant with its query (see update-site.js).
  std::string feed(const std::string& variant, const std::string& pkg = "probe.bin", const std::string& sig = "right",
                   const std::string& delivery = "sized") const;
  std::string read_fixture(const std::string& name) const;

  // Settings of an updater of version 0.6.3 that trusts the site and its key.
  Settings settings(const std::string& feed_url, std::optional<std::string> kind = std::nullopt) const;

 private:
  UpdateSite(std::unique_ptr<test_support::TempFolder> fixtures, common::ChildProcess site, int port);
  std::unique_ptr<test_support::TempFolder> fixtures_;
  std::optional<common::ChildProcess> site_;
  int port_ = 0;
};

}  // namespace updater::testing
