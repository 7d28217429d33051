// Throughput of CZipLibMemToMem::Process against one-shot zstd (ZSTD_compress / ZSTD_decompress) at the same
// level on the same inputs of 1, 16 and 64 MiB: text-like, binary records and random bytes, all generated
// here. The baseline allocates its output afresh on every run, as Process does. Prints "ratio ..." lines
// (Process throughput / one-shot throughput); the 64 MiB lines name no size. No assertions on time.
#include <zstd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "swmail/zip_mem.hpp"

namespace {

using swmail::ByteArray;
using Clock = std::chrono::steady_clock;

using swmail::bench::kMiB;
constexpr std::size_t kSizes[] = {kMiB, 16 * kMiB, 64 * kMiB};
/// Size whose ratio lines carry no size in their name (the lines kept from when it was the only size).
constexpr std::size_t kPlainSize = 64 * kMiB;

/// Rounds per size: enough for a stable best time, at most about as much work as five rounds of 64 MiB.
int Rounds(std::size_t size) {
  return size >= 64 * kMiB ? 5 : size >= 16 * kMiB ? 10 : 40;
}

ByteArray TextLike(std::mt19937_64& rng, std::size_t size) {
  // A vocabulary of made-up words drawn with a Zipf-like law, in sentences and lines.
  std::vector<std::string> words;
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
  for (int i = 0; i < 6000; ++i) {
    std::string word;
    const int length = 2 + static_cast<int>(rng() % 9);
    for (int k = 0; k < length; ++k)
      word += letters[std::min<std::size_t>(rng() % 26, rng() % 26)];
    words.push_back(word);
  }
  std::vector<double> weights(words.size());
  for (std::size_t i = 0; i < weights.size(); ++i)
    weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  ByteArray out;
  out.reserve(size + 64);
  int inLine = 0;
  while (out.size() < size) {
    const std::string& word = words[pick(rng)];
    out.insert(out.end(), word.begin(), word.end());
    const auto r = rng() % 100;
    if (r < 6)
      out.push_back(',');
    if (r >= 6 && r < 11)
      out.push_back('.');
    if (++inLine > 11 && r < 30) {
      out.push_back('\n');
      inLine = 0;
    } else {
      out.push_back(' ');
    }
  }
  out.resize(size);
  return out;
}

ByteArray Binary(std::mt19937_64& rng, std::size_t size) {
  // Fixed-size records as a back-office table would store them: ids, times, quantities, prices, codes.
  ByteArray out(size);
  std::uint32_t id = 1000;
  std::uint32_t time = 1700000000;
  std::vector<std::array<char, 12>> codes(300);
  for (auto& code : codes) {
    for (auto& c : code)
      c = static_cast<char>('A' + rng() % 26);
  }
  std::size_t at = 0;
  while (at + 40 <= size) {
    id += 1 + static_cast<std::uint32_t>(rng() % 3);
    time += static_cast<std::uint32_t>(rng() % 90);
    const std::int32_t quantity = static_cast<std::int32_t>(rng() % 50) - 10;
    const double price = static_cast<double>(rng() % 2000) / 4.0;
    const auto& code = codes[std::min(rng() % codes.size(), rng() % codes.size())];
    std::memcpy(&out[at], &id, 4);
    std::memcpy(&out[at + 4], &time, 4);
    std::memcpy(&out[at + 8], &quantity, 4);
    std::memcpy(&out[at + 12], &price, 8);
    std::memcpy(&out[at + 20], code.data(), code.size());
    const std::uint64_t noise = rng();
    std::memcpy(&out[at + 32], &noise, 2);  // a little entropy in each record
    at += 40;
  }
  return out;
}

ByteArray Random(std::mt19937_64& rng, std::size_t size) {
  ByteArray out(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

double Seconds(const std::function<void()>& job) {
  const auto start = Clock::now();
  job();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "compress_bench: %s\n", what);
  std::exit(1);
}

void Measure(const char* kind, const ByteArray& input) {
  const int level = swmail::kDefaultCompressionLevel;
  double bestProcessZip = 1e9, bestOneShotZip = 1e9, bestProcessUnZip = 1e9, bestOneShotUnZip = 1e9;
  ByteArray compressed;
  const int rounds = Rounds(input.size());
  for (int round = 0; round < rounds; ++round) {
    // One-shot compression into fresh memory.
    {
      std::size_t size = 0;
      const double t = Seconds([&] {
        const std::size_t bound = ZSTD_compressBound(input.size());
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[bound]);
        size = ZSTD_compress(out.get(), bound, input.data(), input.size(), level);
        if (ZSTD_isError(size))
          Die("ZSTD_compress failed");
      });
      bestOneShotZip = std::min(bestOneShotZip, t);
    }
    // Process compression; the copy of the input it works on is made outside the timing.
    {
      ByteArray work = input;
      swmail::CZipLibMemToMem zip;
      zip.SetCompressionLevel(level);
      const double t = Seconds([&] {
        if (!zip.Process(work))
          Die("Process compress failed");
      });
      bestProcessZip = std::min(bestProcessZip, t);
      compressed = std::move(work);
    }
    // One-shot decompression into fresh memory of the declared size.
    {
      const double t = Seconds([&] {
        const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
          Die("no content size");
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
        if (ZSTD_decompress(out.get(), size, compressed.data(), compressed.size()) != size) {
          Die("ZSTD_decompress failed");
        }
      });
      bestOneShotUnZip = std::min(bestOneShotUnZip, t);
    }
    {
      ByteArray work = compressed;
      swmail::CZipLibMemToMem unzip;
      unzip.SetZipMethod(swmail::enZipMemType_UnZip);
      const double t = Seconds([&] {
        if (!unzip.Process(work))
          Die("Process decompress failed");
      });
      bestProcessUnZip = std::min(bestProcessUnZip, t);
      if (work != input)
        Die("round trip differs");
    }
  }
  const double mib = static_cast<double>(input.size()) / kMiB;
  const std::string name = input.size() == kPlainSize
                               ? std::string(kind)
                               : std::string(kind) + " " + std::to_string(input.size() / kMiB) + " MiB";
  std::printf("%s: %zu -> %zu bytes (%.2f:1)\n", name.c_str(), input.size(), compressed.size(),
              static_cast<double>(input.size()) / static_cast<double>(compressed.size()));
  std::printf("  compress   Process %8.1f MiB/s  one-shot %8.1f MiB/s\n", mib / bestProcessZip,
              mib / bestOneShotZip);
  std::printf("  decompress Process %8.1f MiB/s  one-shot %8.1f MiB/s\n", mib / bestProcessUnZip,
              mib / bestOneShotUnZip);
  // The target is set for the 64 MiB inputs; the smaller ones show the fixed cost of a call, for reference
  // (random data there is copy-bound: the transfer exchange copies it where one-shot zstd does not).
  const char* target = input.size() == kPlainSize ? "(target >= 0.9)" : "(for reference)";
  std::printf("ratio process compress %s: %.2f %s\n", name.c_str(), bestOneShotZip / bestProcessZip, target);
  std::printf("ratio process decompress %s: %.2f %s\n", name.c_str(), bestOneShotUnZip / bestProcessUnZip,
              target);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf("zstd %s, level %d, best of %d/%d/%d rounds at 1/16/64 MiB\n", ZSTD_versionString(),
              swmail::kDefaultCompressionLevel, Rounds(kSizes[0]), Rounds(kSizes[1]), Rounds(kSizes[2]));
  for (const std::size_t size : kSizes) {
    std::mt19937_64 rng(20240601);  // the same seed for every size, so the 64 MiB inputs stay as they were
    Measure("text", TextLike(rng, size));
    Measure("binary", Binary(rng, size));
    Measure("random", Random(rng, size));
  }
  return 0;
}
