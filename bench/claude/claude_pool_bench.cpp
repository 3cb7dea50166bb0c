// One question through a warm pooled claude child against the same question to
// a newly started child, with a fake claude that takes 300 ms to start and
// 50 ms to answer, the two in turn. Prints the ratio of their median times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "claude/claude_runner.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kScript = R"({"startup_ms": 300, "default": {"echo": true, "delay_ms": 50}})";
constexpr const char* kPrompt = "Tidy the dictation.";

std::shared_ptr<speech::ClaudeRunner> make_runner() {
  auto settings = speech::ClaudeSettings::make(FAKE_CLAUDE, std::filesystem::temp_directory_path().string());
  settings.env = {{"FAKE_CLAUDE_SCRIPT_JSON", kScript}};
  speech::RunnerTimes times;
  times.stop_grace = 500ms;
  return speech::ClaudeRunner::make(settings, times);
}

bool ask_once(speech::ClaudeRunner& runner) {
  return runner.ask(kPrompt, "so um the meeting is at noon", nullptr).has_value();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double g_ratio = 0;

// In turn: a question to the warm child, then one to a new runner's new child.
void BM_AskWarmThenNewChild(benchmark::State& state) {
  auto warm = make_runner();
  if (!ask_once(*warm)) state.SkipWithError("the fake claude gave no answer");  // starts the warm child
  std::vector<double> warm_ms, new_ms;
  auto timed = [](auto&& call) {
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    warm_ms.push_back(timed([&] { ask_once(*warm); }));
    std::shared_ptr<speech::ClaudeRunner> fresh;
    new_ms.push_back(timed([&] {
      fresh = make_runner();
      ask_once(*fresh);
    }));
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["warm_ms"] = median(warm_ms);
  state.counters["new_child_ms"] = median(new_ms);
  g_ratio = median(new_ms) / median(warm_ms);
}
BENCHMARK(BM_AskWarmThenNewChild)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ratio > 0) std::printf("new child / warm child: %.1f (medians of alternating questions)\n", g_ratio);
  return 0;
}
