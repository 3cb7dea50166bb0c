// The recording operations over a Service with an installed set: the owner
// rule, limits, busy appends, the pause tidy-up and the finish. The engine is
// the real library over the generated models, or the real detector with a
// scripted recogniser where a test must hold a decode.
#include "service/recording_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "download/data_root.h"
#include "download/testing/model_fixture.h"
#include "engine/engine.h"
#include "engine/model_files.h"
#include "engine/test_sets.h"
#include "service/service.h"
#include "test_support/temp_folder.h"
#include "testing/gated_fast_model.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GatedFastModel;

// Writes "words" for every segment; holds every decode while its gate is
// shut; fails by throwing while `throws` is above 0.
class GatedRecogniser : public OfflineRecogniser {
 public:
  // Counts the decode before it waits at the gate, so wait_for_decode returns while the decode is
  // still held. A decode that throws is not counted.
  std::string decode(std::span<const float>, const std::string&) override {
    std::unique_lock guard(lock_);
    // The first test keeps the counter from dropping below 0, so `throws = 1` fails exactly one
    // decode.
    if (throws > 0 && throws-- > 0) throw std::runtime_error("the recogniser failed");
    ++decodes_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
    return "words";
  }
  void set_open(bool open) {
    std::lock_guard guard(lock_);
    open_ = open;
    changed_.notify_all();
  }
  // Atomic because tests set it without the lock.
  std::atomic<int> throws{0};
  // The count is never reset, so this detects only the first decode; a later call returns at once.
  // Gives up after 5 seconds.
  bool wait_for_decode() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 5s, [&] { return decodes_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int decodes_ = 0;
};

// Ignores the directory and wraps the given inner engine in a new Engine at each load, so the
// small fixture file that counts as the installed set is never read as a model.
class FixedLoader : public EngineLoader {
 public:
  explicit FixedLoader(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}
  std::expected<std::shared_ptr<Engine>, std::string> load(const fs::path&) override {
    return std::make_shared<Engine>(inner_);
  }
  bool is_streaming(const Engine& engine) override { return engine.is_streaming(); }
  std::expected<bool, LoadFailed> reload_streaming(Engine&, const fs::path&) override { return false; }

 private:
  std::shared_ptr<EngineInner> inner_;
};

// Loaded once and shared by the tests of this process. A failed load throws out of the
// initialiser, so the next call tries again.
std::shared_ptr<EngineInner> generated_engine_inner() {
  static std::shared_ptr<EngineInner> inner = [] {
    auto engine = load_engine(testing::generated_models(), 180);
    if (!engine) throw std::runtime_error(engine.error().reason);
    return engine->inner();
  }();
  return inner;
}

// A FixedLoader whose loads wait until the test lets them through.
class HeldLoader : public FixedLoader {
 public:
  using FixedLoader::FixedLoader;
  // Announces the load before it waits, so a test can tell that an open has reached the engine.
  // Once released, later loads pass straight through.
  std::expected<std::shared_ptr<Engine>, std::string> load(const fs::path& dir) override {
    std::unique_lock guard(lock_);
    ++loads_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
    return FixedLoader::load(dir);
  }
  bool wait_for_load() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return loads_ > 0; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int loads_ = 0;
  bool released_ = false;
};

// Each test gets its own temporary folder, with the data root and the set's source side by side,
// and a Service started by start or start_with.
class RecordingOps : public ::testing::Test {
 protected:
  // `installed` false leaves the data root empty.
  void start(std::shared_ptr<EngineInner> inner, bool installed = true) {
    start_with(std::make_shared<FixedLoader>(std::move(inner)), installed);
  }
  void start_with(std::shared_ptr<EngineLoader> loader, bool installed = true) {
    std::vector<testing::FixtureFile> files{{"model.bin", "weights", 0, ""}};
    Settings settings;
    settings.root = dir / "root";
    settings.manifest = testing::make_set(dir / "server", "set-1", files);
    settings.base_url = "http://127.0.0.1:9/";
    settings.fetcher = make_http_fetcher();
    // Puts the set's files in place and records them as verified, so the service finds the set
    // ready and needs no download.
    if (installed) {
      testing::install_files(settings.root / "set-1", files);
      ASSERT_EQ(record_verified(settings.root / "set-1", settings.manifest, {}), true);
    }
    service = Service::make(settings, std::move(loader), monotonic_now,
                            [](const fs::path&) { return std::optional<std::uint64_t>(); });
  }
  void TearDown() override { fs::remove_all(dir); }

  SpaceContext context() { return SpaceContext{{"Sentry"}, {}, {}, model}; }
  // Opens with the default context. A failed open fails the test and gives an empty id, so the
  // operations that follow are refused instead of crashing.
  std::string open(const std::string& owner) {
    auto id = ops::open(*service, owner, context());
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  // The scripted engine: the real detector, a recogniser the test can hold.
  std::shared_ptr<EngineInner> gated_engine() {
    // Only the `aed` recogniser is set, so these engines do not stream and replies have `live`
    // false.
    auto inner = std::make_shared<EngineInner>();
    inner->vad_config.model = (testing::generated_models() / kVadFile).string();
    auto recogniser = std::make_unique<GatedRecogniser>();
    // A plain pointer into the engine, valid while the engine lives; null in tests that use the
    // generated engine.
    gate = recogniser.get();
    inner->recognisers.aed = std::move(recogniser);
    return inner;
  }

  test_support::TempFolder folder{"ops"};
  fs::path dir = folder.path();
  std::shared_ptr<Service> service;
  std::shared_ptr<GatedFastModel> model = std::make_shared<GatedFastModel>(std::string("Words, words."));
  GatedRecogniser* gate = nullptr;
  // Two stretches of speech, so the gated recogniser, which writes "words" for each, gives "words
  // words".
  const std::vector<int16_t> speech = testing::generated_speech("two_utterances.s16");
};

// Success is reported as ServiceError::empty(), so comparing with empty() means "no error"
// everywhere except for op transcribe, which can return that error itself.
ServiceError error_of(const auto& result) { return result ? ServiceError::empty() : result.error(); }

TEST_F(RecordingOps, OpenGivesFreshIdsAndWarmsTheRewritePrompt) {
  start(generated_engine_inner());
  std::string first = open("a");
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}")));
  // The warm-up runs on a detached thread, so the open may return before it; the test has to wait
  // for it.
  EXPECT_TRUE(model->wait_for_warm(1));
  std::string second = open("a");
  EXPECT_NE(first, second);
  // An owner has one recording: the earlier one is closed.
  EXPECT_EQ(error_of(ops::append(*service, first, "a", {})), ServiceError::not_open());
  auto reply = ops::append(*service, second, "a", {});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->live);
  EXPECT_TRUE(reply->parts.empty());
}

// The table takes three recordings by default. The fourth owner is refused, while an owner already
// in the table can open again because its old recording is closed before the room is counted.
TEST_F(RecordingOps, ThreeOwnersFillTheTable) {
  start(generated_engine_inner());
  std::string a = open("a");
  open("b");
  open("c");
  EXPECT_EQ(error_of(ops::open(*service, "d", context())), ServiceError::too_many_streams());
  std::string again = open("a");  // a's old recording makes room
  EXPECT_NE(again, a);
}

// Holds the first open inside the engine load while five more start, and a watcher keeps counting
// the owner's recordings. Without turns, several opens could pass the closing step together and
// each insert one.
TEST_F(RecordingOps, OpensOfOneOwnerTakeTurnsAndLeaveItOneRecording) {
  auto loader = std::make_shared<HeldLoader>(generated_engine_inner());
  start_with(loader);
  std::atomic<bool> done{false};
  std::size_t most = 0;  // the owner's recordings seen open at one moment
  auto look = [&] {
    most = std::max(most, service->recordings().ids_where([](RecordingEntry& e) { return e.owner == "a"; }).size());
  };
  std::thread watcher([&] {
    while (!done) {
      look();
      std::this_thread::yield();
    }
  });
  std::vector<std::future<std::expected<std::string, ServiceError>>> opens;
  for (int i = 0; i < 6; ++i) {
    opens.push_back(std::async(std::launch::async, [&] { return ops::open(*service, "a", context()); }));
  }
  ASSERT_TRUE(loader->wait_for_load());
  std::this_thread::sleep_for(100ms);  // lets the other opens reach the engine while it loads
  loader->release();
  std::vector<std::expected<std::string, ServiceError>> ids;
  for (auto& open : opens) ids.push_back(open.get());
  // The watcher is joined before the last look, since both write `most` without a lock.
  done = true;
  watcher.join();
  look();  // the end too, which a watcher kept off the processor may not have seen
  // Exactly 1: more would mean two open at once, and 0 that no open recording was ever seen.
  EXPECT_EQ(most, 1u);
  // The owner's own opens never fill the table.
  for (const auto& id : ids) EXPECT_EQ(error_of(id), ServiceError::empty());
  int still_open = 0;
  // Each later open closed the one before it, so only the id of the last turn still takes an
  // append.
  for (const auto& id : ids) still_open += id && ops::append(*service, *id, "a", {}).has_value();
  EXPECT_EQ(still_open, 1);
  EXPECT_EQ(service->recordings().size(), 1u);
}

TEST_F(RecordingOps, AnotherOwnerIsAnsweredLikeAnUnknownId) {
  start(generated_engine_inner());
  std::string id = open("a");
  // The first pair is a real id with the wrong owner, the second an unknown id with the right
  // owner; every operation must answer both alike.
  for (const auto& [rid, owner] : {std::pair{id, std::string("b")}, {std::string(32, '0'), std::string("a")}}) {
    EXPECT_EQ(error_of(ops::append(*service, rid, owner, {})), ServiceError::not_open());
    EXPECT_EQ(error_of(ops::tidy(*service, rid, owner, CancelToken::make())), ServiceError::not_open());
    EXPECT_EQ(error_of(ops::finish(*service, rid, owner, true)), ServiceError::not_open());
    EXPECT_EQ(error_of(ops::cancel(*service, rid, owner)), ServiceError::not_open());
  }
  // Succeeds only if none of the refused calls above closed or took the recording.
  EXPECT_TRUE(ops::cancel(*service, id, "a"));
  EXPECT_EQ(error_of(ops::append(*service, id, "a", {})), ServiceError::not_open());
}

// At 16,000 samples a second, three minutes are 2,880,000 samples and the 48,000 more are the
// three extra seconds. The total of 2,928,000 is still accepted; one more sample is refused and
// closes the recording.
TEST_F(RecordingOps, LimitIsTheRecordingLimitPlusThreeSeconds) {
  start(gated_engine());
  std::string id = open("a");
  std::vector<int16_t> minute(960000, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ops::append(*service, id, "a", minute));
  std::vector<int16_t> rest(48000, 0);
  ASSERT_TRUE(ops::append(*service, id, "a", rest));  // 2,928,000 samples
  std::vector<int16_t> one(1, 0);
  EXPECT_EQ(error_of(ops::append(*service, id, "a", one)), ServiceError::too_long(180));
  EXPECT_EQ(error_of(ops::append(*service, id, "a", {})), ServiceError::not_open());
}

TEST_F(RecordingOps, SecondAppendOrFinishMeanwhileIsBusy) {
  start(gated_engine());
  std::string id = open("a");
  // Shut only after the open, so the first append stops inside its decode with the recording out
  // of its entry.
  gate->set_open(false);
  auto first = std::async(std::launch::async, [&] { return ops::append(*service, id, "a", speech); });
  ASSERT_TRUE(gate->wait_for_decode());
  // Even an empty append is refused, and at once: if the entry stayed locked during the decode,
  // this call would hang until the gate opens.
  EXPECT_EQ(error_of(ops::append(*service, id, "a", {})), ServiceError::busy());
  EXPECT_EQ(error_of(ops::finish(*service, id, "a", true)), ServiceError::busy());
  gate->set_open(true);
  auto reply = first.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->settled, "words words");
  EXPECT_FALSE(reply->live);
  ASSERT_EQ(reply->parts.size(), 2u);
  EXPECT_EQ(reply->parts[1].index, 1u);
  // The refused finish has not taken the recording out of the table.
  EXPECT_TRUE(ops::append(*service, id, "a", {}));  // still open
}

// The exception leaves op append through the loan's destructor. If the recording were not put
// back, the empty append below would be answered busy.
TEST_F(RecordingOps, AnAppendThatThrowsGivesItsRecordingBack) {
  start(gated_engine());
  std::string id = open("a");
  gate->throws = 1;
  EXPECT_THROW((void)ops::append(*service, id, "a", speech), std::runtime_error);
  auto reply = ops::append(*service, id, "a", {});
  ASSERT_TRUE(reply) << static_cast<int>(error_of(reply).kind);
  // These fill the table together with the first recording. The open for "d" then works only
  // because the cancel really removed the one that threw.
  open("b");
  open("c");
  EXPECT_TRUE(ops::cancel(*service, id, "a"));
  open("d");  // the recording that threw no longer counts toward the limit
}

TEST_F(RecordingOps, TidyTwiceSharesOnePassAndTheFinishReusesIt) {
  start(gated_engine());
  std::string id = open("a");
  ASSERT_TRUE(ops::append(*service, id, "a", speech));
  // Holds the model's answer, so the second tidy can arrive while the first pass is still under
  // way.
  model->close();
  auto first = std::async(std::launch::async, [&] { return ops::tidy(*service, id, "a", CancelToken::make()); });
  ASSERT_TRUE(model->wait_for_questions(1));
  auto second = std::async(std::launch::async, [&] { return ops::tidy(*service, id, "a", CancelToken::make()); });
  // Gives the second request time to join the pass. If it comes later it is answered from the kept
  // outcome, so the count of one question holds either way.
  std::this_thread::sleep_for(50ms);
  model->open(std::string("Words, words."));
  const TidyReply expected{"Words, words.", "words words", true};
  EXPECT_EQ(first.get().value(), expected);
  EXPECT_EQ(second.get().value(), expected);
  EXPECT_EQ(ops::tidy(*service, id, "a", CancelToken::make()).value(), expected);  // from the kept outcome
  EXPECT_EQ(model->questions(), 1);

  // The final text equals the text tidied in the pause, so the finish takes that outcome.
  auto finished = ops::finish(*service, id, "a", true);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->text, "Words, words.");
  EXPECT_EQ(finished->said, "words words");
  EXPECT_TRUE(finished->tidied);
  EXPECT_EQ(model->questions(), 1);  // the finish asked nothing more
  EXPECT_EQ(error_of(ops::append(*service, id, "a", {})), ServiceError::not_open());
}

TEST_F(RecordingOps, NewerSpeechCancelsTheOlderTidy) {
  start(gated_engine());
  std::string id = open("a");
  std::span<const int16_t> all(speech);
  // The first half holds one utterance and settles as "words", the source of the older pass. After
  // the second half the text is "words words", which no longer matches, so the newer tidy cancels
  // the older pass.
  ASSERT_TRUE(ops::append(*service, id, "a", all.first(all.size() / 2)));
  model->close();
  auto older = std::async(std::launch::async, [&] { return ops::tidy(*service, id, "a", CancelToken::make()); });
  ASSERT_TRUE(model->wait_for_questions(1));
  ASSERT_TRUE(ops::append(*service, id, "a", all.subspan(all.size() / 2)));
  auto newer = std::async(std::launch::async, [&] { return ops::tidy(*service, id, "a", CancelToken::make()); });
  // Answered while the model is still closed, so the cancellation alone must end the wait.
  EXPECT_EQ(error_of(older.get()), ServiceError::superseded());
  ASSERT_TRUE(model->wait_for_questions(2));
  model->open(std::string("Words, words."));
  EXPECT_EQ(newer.get()->heard, "words words");
}

TEST_F(RecordingOps, AbortedTidyAnswersCancelled) {
  start(gated_engine());
  std::string id = open("a");
  ASSERT_TRUE(ops::append(*service, id, "a", speech));
  model->close();
  CancelTokenPtr request = CancelToken::make();
  auto tidy = std::async(std::launch::async, [&] { return ops::tidy(*service, id, "a", request); });
  ASSERT_TRUE(model->wait_for_questions(1));
  // Cancels the request's own token, not the pass through newer speech; the client gets the same
  // superseded answer in both cases.
  request->cancel();
  EXPECT_EQ(error_of(tidy.get()), ServiceError::superseded());
}

TEST_F(RecordingOps, ThirtyPausesAtMostThenTheFinishTidiesAll) {
  start(gated_engine());
  std::string id = open("a");
  // With nothing said the answer comes before any pass is counted, so this call uses up none of
  // the thirty.
  EXPECT_EQ(ops::tidy(*service, id, "a", CancelToken::make()).value(), (TidyReply{"", "", false}));
  ASSERT_TRUE(ops::append(*service, id, "a", speech));
  // A failed pass is not reused, so the same text starts a new one each time; the replies give the
  // heard text back unchanged.
  model->open(std::unexpected(AskError::failed("claude is gone")));  // nothing accepted: every tidy starts a new pass
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(ops::tidy(*service, id, "a", CancelToken::make()).value(),
              (TidyReply{"words words", "words words", false}));
  }
  // Refused before the model is asked, so the count stays at 30.
  EXPECT_EQ(error_of(ops::tidy(*service, id, "a", CancelToken::make())), ServiceError::too_many_pauses());
  EXPECT_EQ(model->questions(), 30);
  model->open(std::string("Words, words."));
  // The limit holds only for pauses: the finish still asks the model and gets its tidied text.
  EXPECT_EQ(ops::finish(*service, id, "a", true)->text, "Words, words.");
}

TEST_F(RecordingOps, FinishWithoutTidyCancelsThePauseAndOnlyCorrects) {
  start(gated_engine());
  std::string id = open("a");
  ASSERT_TRUE(ops::append(*service, id, "a", speech));
  model->close();
  auto tidy = std::async(std::launch::async, [&] { return ops::tidy(*service, id, "a", CancelToken::make()); });
  ASSERT_TRUE(model->wait_for_questions(1));
  // Runs on its own thread because the closed model also holds the question that the finish asks
  // for its correction.
  auto finished = std::async(std::launch::async, [&] { return ops::finish(*service, id, "a", false); });
  // Comes from pause_outcome_for, which cancels the pending pass when no tidy-up is wanted.
  EXPECT_EQ(error_of(tidy.get()), ServiceError::superseded());
  ASSERT_TRUE(model->wait_for_questions(2));
  model->open(std::string("Words words."));
  auto result = finished.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "Words words.");
  EXPECT_TRUE(result->fixed);
  EXPECT_FALSE(result->tidied);
  // `said` stays absent because the text was only corrected, not tidied.
  EXPECT_FALSE(result->said);
}

// No set is installed, so any call that reaches the engine answers not_installed. The first two
// get their own errors instead, which shows that the input is checked first; 2,928,001 is one
// sample over the limit.
TEST_F(RecordingOps, TranscribeChecksItsInputBeforeTheEngine) {
  start(generated_engine_inner(), false);
  EXPECT_EQ(error_of(ops::transcribe(*service, {}, true, context())), ServiceError::empty());
  std::vector<int16_t> over(2928001, 0);
  EXPECT_EQ(error_of(ops::transcribe(*service, over, true, context())), ServiceError::too_long(180));
  EXPECT_EQ(error_of(ops::transcribe(*service, speech, true, context())), ServiceError::not_installed());
}

TEST(HotwordPhrases, KeepTheFirstSpellingOfEachPhrase) {
  SpaceContext context{{" Sentry ", "GitHub Actions", ""},
                       {"sentry", "github\tactions", "Ünïcode"},
                       {{"x", "ünïcode"}, {"y", "kubectl"}},
                       nullptr};
  // " Sentry " is trimmed and "" dropped. "sentry" repeats a key, and so does "github\tactions",
  // whose tab collapses to a space. "Ünïcode" comes before the pair's lower-case form, so its
  // spelling stays. The heard sides "x" and "y" do not appear.
  EXPECT_EQ(hotword_phrases(context), (std::vector<std::string>{"Sentry", "GitHub Actions", "Ünïcode", "kubectl"}));
}

}  // namespace
}  // namespace speech
