// Reading a crafted message of 63 MiB made of about 1.9 million tiny MIME parts, against reading an ordinary
// message of the same size (one base64 attachment). The crafted one must be refused at no more cost than the
// ordinary one is read.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "mime/mime.hpp"
#include "swmail/error.hpp"

namespace {

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string Head(const char* type) {
  return std::string("From: a@example.org\nSubject: s\nMIME-Version: 1.0\nContent-Type: ") + type + "\n\n";
}

}  // namespace

// With --unbounded it also reads the crafted message once with the part limit lifted, to show what the limit
// spares (several GiB and many seconds).
int main(int argc, char** argv) {
  constexpr std::size_t kSize = std::size_t{63} << 20;
  std::string crafted = Head("multipart/mixed; boundary=\"B\"") + "--B\n\nbody\n";
  std::size_t parts = 0;
  for (; crafted.size() < kSize; ++parts)
    crafted += "--B\nContent-Type: text/plain\n\nx\n";
  crafted += "--B--\n";
  std::string ordinary = Head("multipart/mixed; boundary=\"B\"") +
                         "--B\n\nbody\n--B\nContent-Type: application/octet-stream\n"
                         "Content-Transfer-Encoding: base64\n\n";
  while (ordinary.size() < kSize)
    ordinary += std::string(76, 'Q') + "\n";
  ordinary += "--B--\n";

  const long before = PeakKiB();
  bool refused = false;
  const double craftedSeconds = swmail::bench::BestSeconds(3, [&] {
    try {
      swmail::mail::ParseMessage(crafted, "crafted");
    } catch (const swmail::Error&) {
      refused = true;
    }
  });
  const long afterCrafted = PeakKiB();
  const double ordinarySeconds =
      swmail::bench::BestSeconds(3, [&] { swmail::mail::ParseMessage(ordinary, "ordinary"); });
  std::printf("crafted 63 MiB, %zu tiny parts: %s in %.3f s, peak memory +%ld MiB\n", parts,
              refused ? "refused" : "READ", craftedSeconds, (afterCrafted - before) / 1024);
  std::printf("ordinary 63 MiB, one attachment: read in %.3f s, peak memory +%ld MiB in all\n",
              ordinarySeconds, (PeakKiB() - before) / 1024);
  swmail::bench::PrintRatio("ordinary message read vs crafted message refused (63 MiB)",
                            ordinarySeconds / craftedSeconds, 1.0);
  if (argc > 1 && std::string(argv[1]) == "--unbounded") {
    swmail::mail::MimeLimits lifted;
    lifted.max_parts = SIZE_MAX;
    const long start = PeakKiB();
    const double seconds = swmail::bench::BestSeconds(1, [&] {
      try {
        swmail::mail::ParseMessage(crafted, "crafted", lifted);
      } catch (const swmail::Error& e) {
        std::printf("(without the part limit: %s)\n", e.what());
      }
    });
    std::printf("crafted 63 MiB without the part limit: %.1f s, peak memory +%ld MiB\n", seconds,
                (PeakKiB() - start) / 1024);
  }
  return refused ? 0 : 1;
}
