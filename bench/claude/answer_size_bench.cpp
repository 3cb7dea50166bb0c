// What an answer costs by its size, through the claude pool and a fake claude:
// a question alone, op finish's tidy-up (the huge answer is rejected, so the
// correct-only pass asks again) and op learn, each with an answer of 1 MiB and
// one just under the output line limit, the two sizes in turn. Prints the
// milliseconds per MiB of answer at each size (medians) and their ratio: about
// 1 when the cost is linear in the size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "claude/claude_runner.h"
#include "learn/learn_from_edits.h"
#include "tidy/tidy_dictation.h"

namespace speech {
namespace {

using namespace std::chrono_literals;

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures {
  double small_ms_per_mib = 0, large_ms_per_mib = 0;
};
std::map<std::string, Figures> g_figures;

// Runs `one(mark)` for each size in turn per iteration; each call is timed alone.
template <typename One>
void alternate(benchmark::State& state, const std::string& name, One one) {
  for (int i = 0; i < 2; ++i) one(kMarks[i]);  // starts the children
  std::vector<double> per_mib[2];
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!one(kMarks[i])) state.SkipWithError("the answer did not come as expected");
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      per_mib[i].push_back(ms / (static_cast<double>(kSizes[i]) / kMiB));
    }
  }
  Figures& figures = g_figures[name];
  figures.small_ms_per_mib = median(per_mib[0]);
  figures.large_ms_per_mib = median(per_mib[1]);
  state.counters["ms_per_MiB_at_1MiB"] = figures.small_ms_per_mib;
  state.counters["ms_per_MiB_at_cap"] = figures.large_ms_per_mib;
}

void BM_Ask(benchmark::State& state) {
  auto runner = make_runner();
  alternate(state, "ask", [&](const char* mark) {
    auto answer = runner->ask("Answer.", mark, nullptr);
    return answer && answer->size() > kMiB / 2;
  });
}
BENCHMARK(BM_Ask)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinishTidyUp(benchmark::State& state) {
  auto runner = make_runner();
  SpaceContext context{{}, {}, {}, runner};
  alternate(state, "finish", [&](const char* mark) {
    std::string dictation = std::string("so the ") + mark + " is here";
    FinishResult result = tidy_dictation(context, dictation, 2.0f, true);
    return result.text == dictation && !result.fixed;
  });
}
BENCHMARK(BM_FinishTidyUp)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Learn(benchmark::State& state) {
  auto runner = make_runner();
  auto cancel = CancelToken::make();
  alternate(state, "learn", [&](const char* mark) {
    LearnResult result = learn_from_edits(*runner, std::string("I use cube control ") + mark,
                                          std::string("I use kubectl ") + mark, cancel);
    return result.candidates == 1 && !result.skipped;
  });
}
BENCHMARK(BM_Learn)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace speech

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, f] : speech::g_figures) {
    if (f.small_ms_per_mib <= 0) continue;
    std::printf(
        "%s: %.1f ms per MiB of answer at 1 MiB, %.1f at the 4 MiB cap: ratio %.2f (aim: at most 1.25, "
        "linear)\n",
        name.c_str(), f.small_ms_per_mib, f.large_ms_per_mib, f.large_ms_per_mib / f.small_ms_per_mib);
  }
  return 0;
}
