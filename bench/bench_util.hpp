// Small helpers shared by the benchmark programs: timing and the summary line format.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>

namespace swmail::bench {

/// Best wall-clock time of `runs` calls of `work`, in seconds.
inline double BestSeconds(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best)
      best = took.count();
  }
  return best;
}

/// Prints one summary line: "ratio <what>: <value> (target >= <target>)".
inline void PrintRatio(const char* what, double value, double target) {
  std::printf("ratio %s: %.2f (target >= %.2f)%s\n", what, value, target, value >= target ? "" : "  MISSED");
}

}  // namespace swmail::bench
