// What the benchmarks that compare two ways of doing one thing share: rounds that run
// both in turn, the order swapping every round, so that a change of the machine's load
// hits both alike, and the medians of what each round measured.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// One benchmark iteration is one round: every run once, each round starting one run
// later than the one before (for two: `a` then `b`, or `b` then `a` in every other).
template <class... Runs>
void alternate(benchmark::State& state, Runs&&... runs) {
  constexpr std::size_t n = sizeof...(Runs);
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t k = 0;
      ((k++ == (first + i) % n ? (void)runs() : (void)0), ...);
    }
    first = (first + 1) % n;
  }
}

// The same for runs listed at run time.
inline void alternate_list(benchmark::State& state, const std::vector<std::function<void()>>& runs) {
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < runs.size(); ++i) runs[(first + i) % runs.size()]();
    first = (first + 1) % runs.size();
  }
}

}  // namespace bench_support
