// The claude pool's bounds, through the pool and a fake claude.
//
// Answer sizes: a question alone, op finish's tidy-up (the huge answer is
// rejected, so the correct-only pass asks again) and op learn, each with an
// answer of 1 MiB and one just under the output line limit, the two sizes in
// turn. Prints the milliseconds per MiB of answer at each size (medians) and
// their ratio, about 1 when the cost is linear in the size: by the clock
// (with the fake's own writing, which takes most of it) and by the CPU of
// this process (what the service spends).
//
// Learned pairs: op learn with "store" "local" and an answer that is one JSON
// array of distinct pairs that all pass the checks (about 20,000 in 1 MiB),
// answered in-process; the same figures.
//
// Waiting questions: 10,000 questions waiting for one slot whose child never
// answers; the CPU the waiting costs (aim: under 5% of one core), then how long
// cancelling them all takes until every one has returned.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../alternating.h"
#include "../tidy/fixed_answer.h"
#include "claude/claude_runner.h"
#include "common/atomic_file.h"
#include "learn/learn_from_edits.h"
#include "tidy/tidy_dictation.h"
#include "vocab/local_file.h"

namespace speech {
namespace {

using namespace std::chrono_literals;
using bench::FixedAnswer;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSizes[] = {kMiB, kClaudeLineLimit - 1024};  // answer characters
constexpr const char* kMarks[] = {"small-answer", "large-answer"};

std::shared_ptr<ClaudeRunner> make_runner() {
  std::string script = R"({"rules": [)";
  for (int i = 0; i < 2; ++i) {
    if (i > 0) script += ",";
    script += R"({"message": ")" + std::string(kMarks[i]) + R"(", "result": "x", "result_repeat": )" +
              std::to_string(kSizes[i]) + "}";
  }
  script += "]}";
  auto settings = ClaudeSettings::make(FAKE_CLAUDE, std::filesystem::temp_directory_path().string());
  settings.env = {{"FAKE_CLAUDE_SCRIPT_JSON", script}};
  RunnerTimes times;
  times.stop_grace = 500ms;
  return ClaudeRunner::make(settings, times);
}

// The CPU of this process, all its threads (the readers of the children's
// output among them), but not of the children.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
  double small_ms_per_mib = 0, large_ms_per_mib = 0;          // wall time
  double small_cpu_ms_per_mib = 0, large_cpu_ms_per_mib = 0;  // the service's CPU
  bool fake = false;                                          // a fake claude writes the answer
};
std::map<std::string, Figures> g_figures;

// Runs `one(i)` for each size in turn per iteration, the order swapping every
// iteration; each call is timed alone, by the clock and by the CPU of this
// process.
template <typename One>
void alternate_sizes(benchmark::State& state, const std::string& name, bool fake, One one) {
  for (int i = 0; i < 2; ++i) one(i);  // starts the children
  std::vector<double> per_mib[2], cpu_per_mib[2];
  int first = 0;
  for (auto _ : state) {
    for (int i = first, n = 0; n < 2; ++n, i = 1 - i) {
      const double mib = static_cast<double>(kSizes[i]) / kMiB;
      const double cpu = process_cpu_seconds();
      auto start = std::chrono::steady_clock::now();
      if (!one(i)) state.SkipWithError("the answer did not come as expected");
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      per_mib[i].push_back(ms / mib);
      cpu_per_mib[i].push_back(1000 * (process_cpu_seconds() - cpu) / mib);
    }
    first = 1 - first;
  }
  Figures& figures = g_figures[name];
  figures.small_ms_per_mib = bench_support::median(per_mib[0]);
  figures.large_ms_per_mib = bench_support::median(per_mib[1]);
  figures.small_cpu_ms_per_mib = bench_support::median(cpu_per_mib[0]);
  figures.large_cpu_ms_per_mib = bench_support::median(cpu_per_mib[1]);
  figures.fake = fake;
  state.counters["ms_per_MiB_at_1MiB"] = figures.small_ms_per_mib;
  state.counters["ms_per_MiB_at_cap"] = figures.large_ms_per_mib;
  state.counters["cpu_ms_per_MiB_at_1MiB"] = figures.small_cpu_ms_per_mib;
  state.counters["cpu_ms_per_MiB_at_cap"] = figures.large_cpu_ms_per_mib;
}

template <typename One>
void alternate(benchmark::State& state, const std::string& name, One one) {
  alternate_sizes(state, name, true, [&](int i) { return one(kMarks[i]); });
}

void BM_Ask(benchmark::State& state) {
  auto runner = make_runner();
  alternate(state, "ask", [&](const char* mark) {
    auto answer = runner->ask("Answer.", mark, nullptr);
    return answer && answer->size() > kMiB / 2;
  });
}
BENCHMARK(BM_Ask)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinishTidyUp(benchmark::State& state) {
  auto runner = make_runner();
  SpaceContext context{{}, {}, {}, runner};
  alternate(state, "finish", [&](const char* mark) {
    std::string dictation = std::string("so the ") + mark + " is here";
    FinishResult result = tidy_dictation(context, dictation, 2.0f, true);
    return result.text == dictation && !result.fixed;
  });
}
BENCHMARK(BM_FinishTidyUp)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Learn(benchmark::State& state) {
  auto runner = make_runner();
  auto cancel = CancelToken::make();
  alternate(state, "learn", [&](const char* mark) {
    LearnResult result = learn_from_edits(*runner, std::string("I use cube control ") + mark,
                                          std::string("I use kubectl ") + mark, cancel);
    return result.candidates == 1 && !result.skipped;
  });
}
BENCHMARK(BM_Learn)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A JSON array of at most `size` bytes of pairs whose heard texts are pieces of
// `first` and whose meant texts are pieces of `second`, one character on.
std::string pairs_answer(const std::string& first, const std::string& second, std::size_t size) {
  std::string answer = "[";
  for (std::size_t i = 0;; ++i) {
    std::size_t length = 6 + i % 20, start = (i * 7919) % (first.size() - length - 1);
    std::string element = R"({"n":1,"heard":")" + first.substr(start, length) + R"(","meant":")" +
                          second.substr(start + 1, length) + R"("})";
    if (answer.size() + element.size() + 2 > size) break;
    if (i > 0) answer += ",";
    answer += element;
  }
  return answer + "]";
}

void BM_LearnAndStoreManyPairs(benchmark::State& state) {
  std::string first;
  for (std::size_t i = 0; first.size() < 3990; ++i) first += static_cast<char>('a' + (i * 31 + i / 7) % 26);
  for (std::size_t i = 7; i < first.size(); i += 8) first[i] = ' ';
  std::string second = first;
  second.replace(2000, 7, "kubectl");  // the one edit
  auto folder = std::filesystem::temp_directory_path() / ("claude-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto vocabulary = folder / "local.json";
  FixedAnswer models[] = {FixedAnswer(pairs_answer(first, second, kSizes[0])),
                          FixedAnswer(pairs_answer(first, second, kSizes[1]))};
  auto cancel = CancelToken::make();
  alternate_sizes(state, "learn and store", false, [&](int i) {
    LearnResult result = learn_from_edits(models[i], first, second, cancel);
    auto stored = add_learned_pairs(vocabulary, result.pairs);
    return result.pairs.size() > 10'000 && stored && *stored == 200;
  });
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LearnAndStoreManyPairs)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kWaiting = 10'000;
double g_core_share = -1;

void BM_WaitingQuestions(benchmark::State& state) {
  const auto log = std::filesystem::temp_directory_path() / ("claude-limits-" + std::to_string(::getpid()) + ".log");
  auto settings = ClaudeSettings::make(FAKE_CLAUDE, std::filesystem::temp_directory_path().string());
  settings.env = {{"FAKE_CLAUDE_SCRIPT_JSON", R"({"rules": [{"message": "hold", "silent": true}]})"},
                  {"FAKE_CLAUDE_LOG", log.string()}};
  RunnerTimes times;
  times.answer_timeout = 600s;
  times.stop_grace = 200ms;
  for (auto _ : state) {
    std::filesystem::remove(log);
    auto runner = ClaudeRunner::make(settings, times);
    runner->warm("p");
    if (!runner->has_child("p")) {
      state.SkipWithError("the fake claude could not be started");
      break;
    }
    auto hold = CancelToken::make();
    std::atomic<bool> holder_done{false};
    std::thread holder([&] {
      (void)runner->ask("p", "hold", hold);
      holder_done = true;
    });
    // The holder has the slot once the fake has its question.
    while (!holder_done && common::read_file(log).value_or("").find(R"("text": "hold")") == std::string::npos)
      std::this_thread::sleep_for(5ms);
    if (holder_done) {
      holder.join();
      state.SkipWithError("the fake claude did not take the question");
      break;
    }
    std::vector<CancelTokenPtr> tokens;
    for (int i = 0; i < kWaiting; ++i) tokens.push_back(CancelToken::make());
    std::atomic<int> asked{0}, returned{0};
    std::vector<std::thread> waiters;
    waiters.reserve(kWaiting);
    for (int i = 0; i < kWaiting; ++i)
      waiters.emplace_back([&, token = tokens[i]] {
        ++asked;
        if (!runner->ask("p", "wait", token)) ++returned;
      });
    while (asked < kWaiting) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);  // every waiter is asleep in the slot's line
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    g_core_share = cpu / wall;
    const auto cancel_start = std::chrono::steady_clock::now();
    for (auto& token : tokens) token->cancel();
    for (auto& waiter : waiters) waiter.join();
    const double cancel_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cancel_start).count();
    hold->cancel();
    holder.join();
    std::filesystem::remove(log);
    state.counters["core_percent_while_waiting"] = 100 * g_core_share;
    state.counters["ms_to_cancel_all"] = cancel_ms;
    state.counters["returned"] = returned.load();
  }
}
BENCHMARK(BM_WaitingQuestions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace speech

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With a fake claude the time is mostly the fake's writing of the answer;
  // the CPU of this process is what the service spends on it.
  for (const auto& [name, f] : speech::g_figures) {
    if (f.small_ms_per_mib <= 0 || f.small_cpu_ms_per_mib <= 0) continue;
    std::printf("%s: %.1f ms per MiB of answer at 1 MiB, %.1f at the 4 MiB cap: ratio %.2f%s\n", name.c_str(),
                f.small_ms_per_mib, f.large_ms_per_mib, f.large_ms_per_mib / f.small_ms_per_mib,
                f.fake ? " (by the clock, with the fake claude's writing)" : " (by the clock)");
    std::printf(
        "%s: the service's CPU %.2f ms per MiB of answer at 1 MiB, %.2f at the cap: ratio %.2f (aim: at "
        "most 1.25, linear)\n",
        name.c_str(), f.small_cpu_ms_per_mib, f.large_cpu_ms_per_mib, f.large_cpu_ms_per_mib / f.small_cpu_ms_per_mib);
  }
  if (speech::g_core_share >= 0)
    std::printf("%d questions waiting for a busy slot: %.2f%% of one core (aim: under 5%%)\n", speech::kWaiting,
                100 * speech::g_core_share);
  return 0;
}
