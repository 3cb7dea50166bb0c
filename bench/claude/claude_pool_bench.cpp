// One question through a warm pooled claude child against the same question to
// a newly started child, with a fake claude that takes 300 ms to start and
// 50 ms to answer. Prints the ratio of the two times.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>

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

void ask_once(speech::ClaudeRunner& runner, benchmark::State& state) {
  auto answer = runner.ask(kPrompt, "so um the meeting is at noon", nullptr);
  if (!answer) state.SkipWithError("the fake claude gave no answer");
}

void BM_AskWarmChild(benchmark::State& state) {
  auto runner = make_runner();
  ask_once(*runner, state);  // starts the child
  for (auto _ : state) ask_once(*runner, state);
}
BENCHMARK(BM_AskWarmChild)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AskNewChild(benchmark::State& state) {
  for (auto _ : state) {
    auto runner = make_runner();
    ask_once(*runner, state);
    state.PauseTiming();
    runner.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AskNewChild)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto warm = reporter.seconds["BM_AskWarmChild/iterations:20/real_time"];
  auto fresh = reporter.seconds["BM_AskNewChild/iterations:5/real_time"];
  if (warm > 0) std::printf("new child / warm child: %.1f\n", fresh / warm);
  benchmark::Shutdown();
  return 0;
}
