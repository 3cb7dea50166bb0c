// 10,000 questions waiting for one claude slot whose child never answers: the
// CPU the waiting costs (aim: under 5% of one core), then how long cancelling
// them all takes until every one has returned.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "claude/claude_runner.h"

namespace speech {
namespace {

using namespace std::chrono_literals;

// Has one question hold the runner's child under a script rule that stays silent, puts every
// waiter on a thread of its own behind it, and measures process CPU time across a three-second
// sleep. The waiters are then released through their cancel tokens while the holder still has the
// child. The share is kept in a global so that main can print it once the benchmark has run.
constexpr int kWaiting = 10'000;
// Negative until measured, so a true share of 0 is still printed.
double g_core_share = -1;

// Counts every thread of this process but not the claude child, which is a separate process.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_WaitingQuestions(benchmark::State& state) {
  auto settings = ClaudeSettings::make(FAKE_CLAUDE, std::filesystem::temp_directory_path().string());
  settings.env = {{"FAKE_CLAUDE_SCRIPT_JSON", R"({"rules": [{"message": "hold", "silent": true}]})"}};
  RunnerTimes times;
  times.answer_timeout = 600s;
  times.stop_grace = 200ms;
  for (auto _ : state) {
    auto runner = ClaudeRunner::make(settings, times);
    runner->warm("p");
    auto hold = CancelToken::make();
    std::thread holder([&] { (void)runner->ask("p", "hold", hold); });
    while (!runner->has_child("p")) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // the holder has the slot
    std::vector<CancelTokenPtr> tokens;
    for (int i = 0; i < kWaiting; ++i) tokens.push_back(CancelToken::make());
    std::atomic<int> asked{0}, returned{0};
    std::vector<std::thread> waiters;
    waiters.reserve(kWaiting);
    for (int i = 0; i < kWaiting; ++i)
      waiters.emplace_back([&, token = tokens[i]] {
        // Counted before the question is asked, so a full count shows only that the threads have
        // started; the one-second sleep gives them time to queue.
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
    // For example, 0.15 s of CPU over 3 s of wall time is 0.05, printed as 5%.
    g_core_share = cpu / wall;
    const auto cancel_start = std::chrono::steady_clock::now();
    // Cancelled before the holder, so that no waiter gets the slot and asks its question instead.
    for (auto& token : tokens) token->cancel();
    for (auto& waiter : waiters) waiter.join();
    const double cancel_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cancel_start).count();
    hold->cancel();
    holder.join();
    state.counters["core_percent_while_waiting"] = 100 * g_core_share;
    state.counters["ms_to_cancel_all"] = cancel_ms;
    state.counters["returned"] = returned.load();
  }
}
BENCHMARK(BM_WaitingQuestions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace speech

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has gone then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (speech::g_core_share >= 0)
    std::printf("%d questions waiting for a busy slot: %.2f%% of one core (aim: under 5%%)\n", speech::kWaiting,
                100 * speech::g_core_share);
  return 0;
}
