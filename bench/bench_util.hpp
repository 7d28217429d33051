// Small helpers shared by the benchmark programs: timing and the summary line format.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace swmail::bench {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

/// `path` in single quotes, for the shell commands the benchmarks run (their paths hold no quote).
inline std::string Quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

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

/// Store-like data: runs of random bytes between runs of repeated ones (compresses to about half).
inline std::vector<std::uint8_t> MixedData(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> data(size);
  std::size_t i = 0;
  while (i < size) {
    const std::size_t run = std::min<std::size_t>(size - i, 64 + rng() % 1024);
    const bool repeat = rng() % 2 == 0;
    const auto value = static_cast<std::uint8_t>(rng());
    for (std::size_t k = 0; k < run; ++k)
      data[i + k] = repeat ? value : static_cast<std::uint8_t>(rng() >> 13);
    i += run;
  }
  return data;
}

/// Prints one summary line: "ratio <what>: <value> (target >= <target>)".
inline void PrintRatio(const char* what, double value, double target) {
  std::printf("ratio %s: %.2f (target >= %.2f)%s\n", what, value, target, value >= target ? "" : "  MISSED");
}

/// Prints one summary line for a figure that should stay low: "ratio <what>: <value> (target <= <target>)".
inline void PrintRatioAtMost(const char* what, double value, double target) {
  std::printf("ratio %s: %.2f (target <= %.2f)%s\n", what, value, target, value <= target ? "" : "  MISSED");
}

/// A field of this process's /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when it is missing.
inline long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::atol(line.c_str() + std::char_traits<char>::length(field));
  }
  return -1;
}

}  // namespace swmail::bench
