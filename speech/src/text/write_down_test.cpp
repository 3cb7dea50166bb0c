/*
 * Drives write_down, write_down_all and lock_recognisers with scripted recognisers in place of
 * speech models. The audio is plain silence that the scripted recognisers ignore, so a result
 * depends on the scripted texts, the flag that allows English and the hotwords. Scripted hands its
 * recognisers over to OfflineRecognisers but keeps raw pointers, through which a test reads the
 * recorded calls afterwards. The lock tests run real threads and spin on lock_waiters instead of
 * sleeping, so they go on only once the threads are counted as waiting.
 */
#include "text/write_down.h"

#include <gtest/gtest.h>

#include <thread>

namespace speech {
namespace {

// Answers every decode with one fixed text and remembers the calls.
class ScriptedRecogniser : public OfflineRecogniser {
 public:
  explicit ScriptedRecogniser(std::string text) : text_(std::move(text)) {}
  std::string decode(std::span<const float>, const std::string& hotwords) override {
    calls_.push_back(hotwords);
    return text_;
  }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::string text_;
  std::vector<std::string> calls_;
};

// The raw pointers are valid only while `recognisers` owns the objects. After
// recognisers.english.reset() the pointer `english` dangles and must not be read.
struct Scripted {
  OfflineRecognisers recognisers;
  ScriptedRecogniser* aed;
  ScriptedRecogniser* english;

  Scripted(const std::string& aed_text, const std::string& english_text) {
    auto a = std::make_unique<ScriptedRecogniser>(aed_text);
    auto e = std::make_unique<ScriptedRecogniser>(english_text);
    // The addresses are taken before the moves, which leave `a` and `e` null.
    aed = a.get();
    english = e.get();
    recognisers.aed = std::move(a);
    recognisers.english = std::move(e);
  }
};

const std::vector<float> kSamples(1600, 0.0f);

// A tag gives way to a space, so "x<a_b>y" becomes "x y" and not "xy". Lowercasing comes after tag
// removal: "<UNK>" is not taken for a tag and stays as "<unk>".
TEST(WriteDown, CleansTheAedText) {
  struct Case {
    std::string aed, out;
  } cases[] = {
      {"<unk> hello <sil> world", "hello world"},
      {"a<b c>d", "a<b c>d"},
      {"<>", "<>"},
      {"<|en|>", "<|en|>"},
      {"<UNK>", "<unk>"},
      {"HELLO   World", "hello world"},
      {"x<a_b>y", "x y"},
      {"<<sil>>", "< >"},
      {"ΣΑΣ", "σας"},
      {"İ", "i\u0307"},
      {"\u3000 a \u2028", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Scripted s(c.aed, "unused");
    EXPECT_EQ(write_down(s.recognisers, kSamples, false, ""), c.out) << c.aed;
    EXPECT_TRUE(s.english->calls().empty());
  }
}

// The choice rests on the cleaned AED text: "<unk>" cleans to nothing, so English is not asked
// although it has "Hello" ready. An empty English answer falls back to the AED text, and any other
// is returned untouched, spaces and capitals included.
TEST(WriteDown, AsksTheEnglishRecogniserOnlyForNonCjkText) {
  struct Case {
    std::string aed, english;
    bool allowed;
    std::string out;
    bool asked;
  } cases[] = {
      {"HELLO world", "Hello, World!", true, "Hello, World!", true},
      {"hello 世界", "Hello world", true, "hello 世界", false},
      {"", "Hello", true, "", false},
      {"<unk>", "Hello", true, "", false},
      {"HELLO", "", true, "hello", true},
      {"HELLO", "  Kept  AS given ", true, "  Kept  AS given ", true},
      {"HELLO", "Hello", false, "hello", false},
  };
  for (const Case& c : cases) {
    Scripted s(c.aed, c.english);
    EXPECT_EQ(write_down(s.recognisers, kSamples, c.allowed, "\u2581hi"), c.out) << c.aed;
    EXPECT_EQ(s.english->calls().size(), c.asked ? 1u : 0u) << c.aed;
    if (c.asked) {
      EXPECT_EQ(s.english->calls()[0], "\u2581hi");
    }
    EXPECT_EQ(s.aed->calls(), std::vector<std::string>{""}) << "the AED recogniser never gets hotwords";
  }
}

TEST(WriteDown, WithoutEnglishRecogniserKeepsTheAedText) {
  Scripted s("HELLO", "Hello");
  s.recognisers.english.reset();
  EXPECT_EQ(write_down(s.recognisers, kSamples, true, ""), "hello");
}

TEST(WriteDown, AllSkipsEmptyTexts) {
  Scripted s("<sil>", "");
  std::vector<std::vector<float>> segments(3, kSamples);
  EXPECT_TRUE(write_down_all(s.recognisers, segments).empty());
  Scripted t("HI", "Hi.");
  EXPECT_EQ(write_down_all(t.recognisers, segments), (std::vector<std::string>{"Hi.", "Hi.", "Hi."}));
}

TEST(RecogniserLock, ThirdWaiterIsRefusedAtOnce) {
  OfflineRecognisers recognisers;
  auto held = lock_recognisers(recognisers);
  ASSERT_TRUE(held.has_value());
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&] { auto guard = lock_recognisers(recognisers); });
  while (recognisers.lock_waiters.load() < 2) std::this_thread::yield();

  // This thread still holds the lock, so a call that waited here instead of refusing would hang
  // the test.
  auto refused = lock_recognisers(recognisers);
  uint32_t waiting = recognisers.lock_waiters.load();
  // Unlocking must come before clear(), which joins threads that are blocked on this lock. The
  // ASSERT waits until after both, because an early return would destroy `waiters` before `held`
  // and block in the same way.
  held->unlock();
  waiters.clear();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WriteDownError::WritersBusy);
  EXPECT_EQ(waiting, 2u);
  EXPECT_EQ(recognisers.lock_waiters.load(), 0u);
  EXPECT_TRUE(lock_recognisers(recognisers).has_value());
}

TEST(RecogniserLock, OneWaiterGetsTheLockWhenReleased) {
  OfflineRecognisers recognisers;
  auto held = lock_recognisers(recognisers);
  std::atomic<bool> got{false};
  // The guard is a temporary that dies at the end of the statement, so the thread gives the lock
  // back at once.
  std::jthread waiter([&] { got = lock_recognisers(recognisers).has_value(); });
  while (recognisers.lock_waiters.load() < 1) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  held->unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace speech
