// The check against the fake update site: every feed variant.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include "../src/feed.h"
#include "update_site.h"

namespace updater {
namespace {

// Runs Updater::check against the variants of the fake site's feed, and read_release directly on
// JSON bodies without any network. A check has three outcomes: an error with a kind and a detail,
// success without a release when nothing newer is offered, or success with a release. The tests
// therefore look at the outer result first and then at the optional inside it. Settings come from
// the shared site and describe version 0.6.3, and tests that change them work on their own copy.
class UpdaterCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new testing::UpdateSite(testing::UpdateSite::start()); }
  static void TearDownTestSuite() { delete site_; }
  static testing::UpdateSite* site_;
};
testing::UpdateSite* UpdaterCheckTest::site_ = nullptr;

TEST_F(UpdaterCheckTest, FindsOnlyAStrictlyNewerRelease) {
  auto newer = Updater(site_->settings(site_->feed("newer"))).check();
  ASSERT_TRUE(newer) << newer.error().detail;
  // The outer result only says that the check worked; this one says that a release was found.
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "0.7.0");
  EXPECT_EQ((*newer)->notes, "Lumareth 0.7.0: steadier windows.");
  // "sized" and "probe.bin" are the default delivery and package of UpdateSite::feed.
  EXPECT_EQ((*newer)->url, site_->origin() + "/sized/probe.bin");
  EXPECT_EQ((*newer)->document["pub_date"], "2026-12-01T09:30:00Z");
  // Being up to date is not a failure: the same or an older version gives success with an empty
  // release.
  for (const char* variant : {"same", "older"}) {
    auto found = Updater(site_->settings(site_->feed(variant))).check();
    ASSERT_TRUE(found) << variant << ": " << found.error().detail;
    EXPECT_FALSE(*found) << variant;
  }
}

TEST_F(UpdaterCheckTest, PrefersThePackageOfThisInstallationsKind) {
  // The site files its one entry under the target it is asked for.
  std::string url = site_->feed("newer") + "&target=linux-x86_64-deb";
  auto as_deb = Updater(site_->settings(url, "deb")).check();
  ASSERT_TRUE(as_deb && *as_deb);
  // The only entry is filed for deb, so an rpm installation must get NoTarget and not the other
  // kind's package.
  auto as_rpm = Updater(site_->settings(url, "rpm")).check();
  ASSERT_FALSE(as_rpm);
  EXPECT_EQ(as_rpm.error().kind, ErrorKind::NoTarget);
}

TEST_F(UpdaterCheckTest, ReportsEachFeedFailureByItsKind) {
  struct Case {
    std::string name;
    std::string url;
    ErrorKind expected;
    // Compared as a prefix, since some details go on with text that is not fixed here.
    std::string detail_start;
  } cases[] = {
      {"no target", site_->feed("no-target"), ErrorKind::NoTarget, "the release has no package"},
      {"not a release", site_->feed("not-release"), ErrorKind::NoRelease, "the update feed is not a release"},
      {"not JSON", site_->feed("not-json"), ErrorKind::Other, "the update feed is not JSON"},
      {"404", site_->feed("missing"), ErrorKind::NetworkStatus, site_->feed("missing") + " answered with status 404"},
      {"huge", site_->feed("huge"), ErrorKind::Other, "the answer from"},
      {"stalls", site_->feed("stall"), ErrorKind::Unreachable, "the request to"},
      {"plain http", "http://127.0.0.1:" + std::to_string(site_->port()) + "/feed/newer/latest.json", ErrorKind::Other,
       "the update address is not https"},
  };
  for (const Case& c : cases) {
    Settings settings = site_->settings(c.url);
    // Only the stalling feed runs into the timeout; a short one keeps the test from waiting for
    // the usual limit.
    if (c.expected == ErrorKind::Unreachable) settings.timeout = std::chrono::seconds(2);
    auto found = Updater(settings).check();
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().kind, c.expected) << c.name << ": " << found.error().detail;
    EXPECT_TRUE(found.error().detail.starts_with(c.detail_start)) << c.name << ": " << found.error().detail;
  }
}

// The feed is not signed: whatever its host answers is read, and a member
// that is missing or of another type refuses the release.
TEST(ReadRelease, RefusesEntriesAndDocumentsWithMissingOrMistypedMembers) {
  Settings settings;
  // Version 9.0.0 in the bodies is far above 0.6.3, so a body is not passed over as old before its
  // members are read. With no package kind set, the entry is looked up as plain "linux-x86_64".
  settings.current = *webview::SemVer::parse("0.6.3");
  const char* refused[] = {
      R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"9.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
      R"({"version":"9.0.0","platforms":{"linux-x86_64":{}}})",
      R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":7,"signature":"s"}}})",
      R"({"version":"9.0.0","platforms":{"linux-x86_64":["u","s"]}})",
      R"({"version":"9.0.0","platforms":{"linux-x86_64":null}})",
      R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":9,"platforms":{}})",
      R"({"version":"9.0.0"})",
      R"({"version":"9.0.0","platforms":[]})",
      R"([{"version":"9.0.0"}])",
      "{}",
  };
  for (const char* body : refused) {
    auto release = read_release(body, settings);
    ASSERT_FALSE(release) << body;
    // The kind matters: a platform entry that is present but unusable is NoRelease, not NoTarget.
    // The same holds for a numeric version beside an empty platforms object.
    EXPECT_EQ(release.error().kind, ErrorKind::NoRelease) << body << ": " << release.error().detail;
  }
  // Notes are optional, so a number there is dropped and the release still stands, unlike a
  // mistyped url.
  auto found = read_release(R"({"version":"9.0.0","notes":5,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                            settings);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->url, "u");
  EXPECT_EQ((*found)->signature, "s");
  EXPECT_EQ((*found)->notes, std::nullopt);
}

TEST_F(UpdaterCheckTest, TrustsOnlyTheConfiguredAuthority) {
  Settings settings = site_->settings(site_->feed("newer"));
  settings.ca_pem.clear();  // the system's authorities do not know the throwaway one
  auto found = Updater(settings).check();
  ASSERT_FALSE(found);
  // A certificate that cannot be verified counts as a failed connection, so it has the same kind
  // as a stalled request.
  EXPECT_EQ(found.error().kind, ErrorKind::Unreachable) << found.error().detail;
  // Starts from default settings with just the version filled in, which leaves the feed address
  // unset.
  Settings none;
  none.current = settings.current;
  EXPECT_EQ(Updater(none).check().error().detail, "no update feed is configured");
}

}  // namespace
}  // namespace updater
