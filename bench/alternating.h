// What the benchmarks that compare two ways of doing one thing share: rounds that run
// both in turn, the order swapping every round, so that a change of the machine's load
// hits both alike, and the medians of what each round measured.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// One benchmark iteration is one round: `a` then `b`, or `b` then `a` in every other.
template <class A, class B>
void alternate(benchmark::State& state, A&& a, B&& b) {
  bool a_first = true;
  for (auto _ : state) {
    if (a_first) {
      a();
      b();
    } else {
      b();
      a();
    }
    a_first = !a_first;
  }
}

}  // namespace bench_support
