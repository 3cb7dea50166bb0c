// The update record's first content, the check loop's timing under an
// injected clock, the progress steps, the install refusals and the sentences.
#include <gtest/gtest.h>

#include <vector>

#include "update/update_check.h"
#include "update/update_error_message.h"
#include "update/update_install.h"

namespace shell {
namespace {

using std::chrono::milliseconds;
constexpr const char* kBuildFolder =
    "This Lumareth wasn't installed by its installer (a build folder): it doesn't update itself.";

TEST(UpdateRecord, StartsWithFiveMembersInKeyOrder) {
  // The json type sorts its keys, so the dump is alphabetical whatever the order of writing. There
  // is no checkedAt before the first check.
  EXPECT_EQ(first_update_record("0.6.3", kBuildFolder).dump(),
            std::string(R"({"current":"0.6.3","installable":false,"state":"idle","supported":true,"why":")") +
                kBuildFolder + "\"}");
  EXPECT_EQ(first_update_record("0.6.3", std::nullopt).dump(),
            R"({"current":"0.6.3","installable":true,"state":"idle","supported":true,"why":null})");
  // A build folder carries no package kind.
  EXPECT_EQ(not_installable_reason(), kBuildFolder);
}

// Runs the loop over a scripted clock: each sleep advances it, and the loop
// ends after `wakes` sleeps.
struct LoopRun {
  std::int64_t start_ms;
  // Left empty, the record has no checkedAt at all, as on a first start.
  std::optional<std::int64_t> checked_at;
  bool installable = true;
  int wakes = 3;                // hourly wake-ups before the loop ends
  std::int64_t check_sets = 0;  // what a check writes into checkedAt (0: the clock)

  std::vector<std::int64_t> checks_at;  // clock readings at each check
  std::vector<milliseconds> sleeps;

  // Runs the loop on the calling thread with no real waiting. The callbacks refer to locals of
  // this method and to the fields, and the results stay in checks_at and sleeps.
  void run() {
    nlohmann::json first = first_update_record("0.6.3", std::nullopt);
    if (checked_at) first["checkedAt"] = *checked_at;
    Updates updates(first);
    std::int64_t now = start_ms;
    CheckLoop loop{.now_ms = [&] { return now; },
                   .sleep =
                       [&](milliseconds d) {
                         sleeps.push_back(d);
                         // This is the only place where the clock moves, so the checks themselves
                         // take no time.
                         now += d.count();
                         // Returning false ends the loop. With wakes at 0 the first sleep returns
                         // true and the second false, which leaves room for exactly one check.
                         return static_cast<int>(sleeps.size()) <= wakes + 1;  // the first sleep is the 5 s one
                       },
                   .installable = [&] { return installable; },
                   .run_check =
                       [&] {
                         checks_at.push_back(now);
                         // The loop reads the time of the last check from the record, so without
                         // this write it would find a check due at every wake-up.
                         updates.write([&](nlohmann::json& r) { r["checkedAt"] = check_sets ? check_sets : now; });
                       }};
    run_update_check_loop(updates, loop);
  }
};

TEST(UpdateCheckLoop, ChecksFiveSecondsAfterStartThenAtMostDaily) {
  constexpr std::int64_t kStart = 1'800'000'000'000;
  constexpr std::int64_t kHour = 3'600'000;
  // 26 wake-ups reach past the second check, due after 24 hours, but not to a third, due after 48.
  // Exactly 24 hours already count as due.
  LoopRun fresh{.start_ms = kStart, .checked_at = std::nullopt, .wakes = 26};
  fresh.run();
  ASSERT_GE(fresh.sleeps.size(), 2u);
  EXPECT_EQ(fresh.sleeps[0], milliseconds(5000));
  EXPECT_EQ(fresh.sleeps[1], milliseconds(3'600'000));
  // The first at 5 s; the next at the first hourly wake-up 24 h after it.
  EXPECT_EQ(fresh.checks_at, (std::vector<std::int64_t>{kStart + 5000, kStart + 5000 + 24 * kHour}));

  struct Case {
    const char* name;
    LoopRun run;
    // How many checks are expected. A checkedAt 10 hours ahead is due at hour 34, which 30
    // wake-ups don't reach. One from 24 hours ago is due at the first look, 5 seconds after the
    // start.
    std::size_t checks;
  } cases[] = {
      {"checked an hour ago", {.start_ms = kStart, .checked_at = kStart - kHour, .wakes = 3}, 0},
      {"checked a day ago", {.start_ms = kStart, .checked_at = kStart - 24 * kHour, .wakes = 0}, 1},
      {"checkedAt later than the clock", {.start_ms = kStart, .checked_at = kStart + 10 * kHour, .wakes = 30}, 0},
      {"checkedAt not a number", {.start_ms = kStart, .checked_at = -5, .wakes = 0}, 1},
      {"build folder", {.start_ms = kStart, .checked_at = std::nullopt, .installable = false, .wakes = 30}, 0},
  };
  // Not const, because run() records into the case.
  for (Case& c : cases) {
    c.run.run();
    EXPECT_EQ(c.run.checks_at.size(), c.checks) << c.name;
  }
  // The clock set back: no check until it has passed checkedAt by 24 hours.
  LoopRun back{.start_ms = kStart, .checked_at = kStart + 10 * kHour, .wakes = 40};
  back.run();
  // 40 wake-ups pass hour 34 but not hour 58, when the next check would be due. The index below
  // also needs this entry to exist.
  ASSERT_EQ(back.checks_at.size(), 1u);
  EXPECT_GE(back.checks_at[0], kStart + 34 * kHour);
}

// Feeds a download of the given size to ProgressSteps piece by piece and keeps the reports it
// returns. The last piece is cut to what remains: 60 bytes in pieces of 7 end with one of 4.
std::vector<nlohmann::json> reports(std::optional<std::uint64_t> total, std::uint64_t size, std::uint64_t piece) {
  ProgressSteps steps;
  std::vector<nlohmann::json> out;
  for (std::uint64_t done = 0; done < size; done += piece)
    if (auto r = steps.on_piece(std::min(piece, size - done), total)) out.push_back(*r);
  return out;
}

TEST(ProgressSteps, ReportsEveryTwoPercentOfAKnownSizeAndItsLastByte) {
  auto known = reports(5'000'000, 5'000'000, 16'384);
  ASSERT_FALSE(known.empty());
  std::uint64_t last = 0;
  for (const auto& r : known) {
    std::uint64_t done = r.at("done");
    // 5,000,000 / 50 gives a step of 100,000. Only the report of the last byte may come sooner
    // after the one before it.
    EXPECT_TRUE(done - last >= 100'000 || done == 5'000'000) << done;
    // A report comes with the first piece that crosses the step, so it can be late by less than
    // one piece. The first is at 7 * 16,384 = 114,688.
    EXPECT_LT(done - last, 100'000u + 16'384u);
    EXPECT_EQ(r.at("total"), 5'000'000);
    last = done;
  }
  EXPECT_EQ(known.back()["done"], 5'000'000);

  auto tiny = reports(60, 60, 7);  // step 1: every piece
  // 60 / 50 is 1 in whole numbers, so each piece is reported: eight of 7 bytes make 56, and the
  // ninth brings the last 4.
  ASSERT_EQ(tiny.size(), 9u);
  EXPECT_EQ(tiny.back(), (nlohmann::json{{"done", 60}, {"total", 60}}));

  auto unsized = reports(std::nullopt, 3'500'000, 65'536);  // every MiB; the tail unreported
  // 16 pieces of 65,536 make one MiB, so the reports come at 1,048,576, 2,097,152 and 3,145,728.
  // The remaining 354,272 bytes don't fill another step.
  ASSERT_EQ(unsized.size(), 3u);
  for (const auto& r : unsized) EXPECT_TRUE(r.at("total").is_null());
  EXPECT_GE(unsized[0]["done"].get<std::uint64_t>(), 1'048'576u);
  EXPECT_LT(unsized.back()["done"].get<std::uint64_t>(), 3'500'000u);
}

TEST(UpdateInstallCommand, RefusesInTheStatedOrder) {
  // Turns the result into plain text, so that a permission and a refusal can be compared in the
  // same way.
  auto refusal = [](const Updates& updates, const std::optional<std::string>& not_installable) {
    auto allowed = update_install_refusal(updates, not_installable);
    return allowed ? std::string("allowed") : allowed.error();
  };
  Updates updates(first_update_record("0.6.3", std::nullopt));
  // Two reasons apply here, and the missing update is named before the build folder.
  EXPECT_EQ(refusal(updates, kBuildFolder), "No update to install: check again.");
  updates.begin_install();
  EXPECT_EQ(refusal(updates, std::nullopt), "No update to install: check again.");
  updates.set_pending(updater::Update{.version = "0.7.0"});
  // Now an update is pending and an installation is running, yet the build folder is named first.
  // The running installation comes last in the order.
  EXPECT_EQ(refusal(updates, kBuildFolder), kBuildFolder);
  EXPECT_EQ(refusal(updates, std::nullopt), "The update is being installed.");
  // Releasing the claim is enough to allow the next installation, as the pending update is still
  // there.
  updates.end_install();
  EXPECT_EQ(refusal(updates, std::nullopt), "allowed");
}

TEST(UpdateErrorMessage, GivesEachKindItsSentence) {
  using updater::ErrorKind;
  const std::string unreachable = "lumareth.dev can't be reached right now; Lumareth looks again later.";
  const std::string refused = "The update was refused: it isn't signed with Lumareth's key. Nothing was installed.";
  const std::string none = "There is no update for this computer's system yet.";
  struct Case {
    // The detail "x" must not show up in any fixed sentence; only the kind Other passes its detail
    // on. The version mismatch also carries the signed version and then the claimed one.
    updater::Error error;
    std::string sentence;
  } cases[] = {
      {{ErrorKind::NoRelease, "x"}, none},
      {{ErrorKind::NoTarget, "x"}, none},
      {{ErrorKind::Unreachable, "x"}, unreachable},
      {{ErrorKind::NetworkStatus, "x"}, unreachable},
      {{ErrorKind::SignatureRefused, "x"}, refused},
      {{ErrorKind::SignatureNotBase64, "x"}, refused},
      {{ErrorKind::SignatureNotText, "x"}, refused},
      {{ErrorKind::AuthenticationFailed, "x"},
       "The update wasn't installed: the system's password prompt was cancelled or failed."},
      {{ErrorKind::WrongFormat, "x"},
       "The update isn't in the format this installation takes (reinstall Lumareth from lumareth.dev)."},
      {{ErrorKind::SignedVersionMismatch, "x", "9.9.9", "0.7.0"},
       "The update was refused: it was signed for 9.9.9, not the 0.7.0 it claims to be. Nothing was installed."},
      {{ErrorKind::SignedVersionMissing, "x"},
       "The update was refused: its signature doesn't say which version it is. Nothing was installed."},
      {{ErrorKind::Other, "the update feed is not JSON: at 1"}, "the update feed is not JSON: at 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(update_error_message(c.error), c.sentence);
}

}  // namespace
}  // namespace shell
