// The TCP sync transport against what it is made of: puts and gets of 1, 16 and 256 MiB over loopback
// against one-shot zstd compression plus decompression plus a raw loopback transfer of the compressed bytes,
// the cost per MiB across sizes, and the peak memory of a server process receiving a 256 MiB put.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "bench_util.hpp"
#include "swmail/compress.hpp"
#include "swmail/sync_client.hpp"
#include "swmail/sync_server.hpp"
#include "sync_server_thread.hpp"

namespace {

using namespace swmail;
using namespace std::chrono_literals;

using bench::kClientId;
using bench::kMiB;
using bench::kServerId;

ByteArray RandomData(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  ByteArray data(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// Sends `bytes` over a fresh loopback TCP connection to a reader thread that takes them all; seconds taken.
double RawTransfer(const ByteArray& bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("raw transfer");
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    const int peer = accept(listener, nullptr, nullptr);
    ByteArray into;
    into.reserve(bytes.size());
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      const ssize_t n = read(peer, buffer.data(), buffer.size());
      if (n <= 0)
        break;
      into.insert(into.end(), buffer.data(), buffer.data() + n);
    }
    close(peer);
  });
  const int out = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("raw connect");
    std::exit(1);
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(out, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, kMiB));
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  close(out);
  reader.join();
  close(listener);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One-shot zstd both ways (frames with a content checksum, as the library writes them) plus the raw transfer
// of the compressed bytes; seconds.
double Baseline(const ByteArray& data, int level) {
  ByteArray packed(ZSTD_compressBound(data.size()));
  const auto t0 = std::chrono::steady_clock::now();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  packed.resize(ZSTD_compress2(cctx, packed.data(), packed.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  ByteArray unpacked(data.size());
  ZSTD_decompress(unpacked.data(), unpacked.size(), packed.data(), packed.size());
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count() + RawTransfer(packed);
}

// The same with the library's own compression step in place of one-shot zstd: what is left of the
// difference is the transport's own cost.
double LibraryBaseline(const ByteArray& data) {
  const auto t0 = std::chrono::steady_clock::now();
  ByteArray packed = data;
  CompressBytes(packed, enZipMemType_Zip);
  ByteArray unpacked = packed;
  CompressBytes(unpacked, enZipMemType_UnZip);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count() + RawTransfer(packed);
}

int MemoryChild() {
  EventLoop loop;
  CSyncServer server(loop);
  bool done = false;
  server.Listeners().OnConnectRequest = [](bool& accept) { accept = true; };
  server.Listeners().OnSink = [&](ByteArray& data) {
    std::printf("received %zu\n", data.size());
    done = true;
  };
  server.Listeners().OnError = [&](const std::string& text) {
    std::fprintf(stderr, "server: %s\n", text.c_str());
    done = true;
  };
  server.StartListening(0, kClientId, kServerId);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%d %ld\n", server.LocalPort(), usage.ru_maxrss);
  std::fflush(stdout);
  loop.RunUntil([&] { return done; }, EventLoop::Clock::now() + 300s);
  std::fflush(stdout);
  return done ? 0 : 1;
}

// Runs a server child process, puts 256 MiB of incompressible data to it and returns the child's peak and
// starting RSS in bytes. Runs first, while this process is still small: the peak RSS figure carries over
// through fork and exec.
std::pair<double, double> ServerPeakMemory() {
  int pipeFd[2];
  if (pipe(pipeFd) != 0)
    std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFd[1], STDOUT_FILENO);
    close(pipeFd[0]);
    close(pipeFd[1]);
    execl("/proc/self/exe", "sync_bench", "--memory-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFd[1]);
  FILE* in = fdopen(pipeFd[0], "r");
  int port = 0;
  long startKiB = 0;
  if (std::fscanf(in, "%d %ld", &port, &startKiB) != 2) {
    std::fprintf(stderr, "memory child did not start\n");
    std::exit(1);
  }
  const ByteArray payload = RandomData(256 * kMiB, 7);
  CSyncClient client;
  client.Listeners().OnError = [](const std::string& text) {
    std::fprintf(stderr, "client: %s\n", text.c_str());
  };
  if (!client.SendTo(payload, "127.0.0.1", port, kClientId, kServerId))
    std::exit(1);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  fclose(in);
  return {static_cast<double>(usage.ru_maxrss) * 1024.0, static_cast<double>(startKiB) * 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory-child") == 0)
    return MemoryChild();
  using swmail::bench::BestSeconds;
  using swmail::bench::MixedData;
  using swmail::bench::PrintRatio;

  const auto [peak, startRss] = ServerPeakMemory();
  const int level = CompressOptions{}.compressionLevel;
  double putPerMiB[3] = {}, getPerMiB[3] = {};
  const std::size_t sizes[3] = {1 * kMiB, 16 * kMiB, 256 * kMiB};
  int refused = 0;
  for (int s = 0; s < 3; ++s) {
    const std::size_t size = sizes[s];
    const int runs = size >= 256 * kMiB ? 1 : 3;
    const ByteArray data = MixedData(size, 42 + s);
    bench::SyncServerThread server(&data);
    CSyncClient client;
    client.Listeners().OnError = [](const std::string& text) {
      if (text != "Connection refused")
        std::fprintf(stderr, "client: %s\n", text.c_str());
    };
    const double base = BestSeconds(runs, [&] { Baseline(data, level); });
    const double library = BestSeconds(runs, [&] { LibraryBaseline(data); });
    // The server listens again a moment after it closed the previous connection; a client that comes back
    // quicker than that is refused and tries again.
    const double put = BestSeconds(runs, [&] {
      while (!client.SendTo(data, "127.0.0.1", server.Port(), kClientId, kServerId)) {
        if (client.LastOutcome() != SyncOutcome::ConnectFailed || ++refused > 1000)
          std::exit(1);
      }
    });
    ByteArray got;
    const double get = BestSeconds(runs, [&] {
      do {
        got = client.GetFrom("127.0.0.1", server.Port(), kClientId, kServerId);
      } while (client.LastOutcome() == SyncOutcome::ConnectFailed && ++refused < 1000);
    });
    if (got != data || server.LastSinkSize() != size) {
      std::fprintf(stderr, "data differs at %zu MiB\n", size / kMiB);
      return 1;
    }
    const double mib = static_cast<double>(size) / kMiB;
    putPerMiB[s] = put / mib;
    getPerMiB[s] = get / mib;
    std::printf(
        "%4zu MiB: baseline %.3f s (%.0f MiB/s), with the library's compression %.3f s, put %.3f s "
        "(%.0f MiB/s), get %.3f s (%.0f MiB/s); transport's share: put %.2f, get %.2f of the latter\n",
        size / kMiB, base, mib / base, library, put, mib / put, get, mib / get, library / put, library / get);
    char what[64];
    std::snprintf(what, sizeof what, "put %zu MiB throughput vs baseline", size / kMiB);
    PrintRatio(what, base / put, 0.8);
    std::snprintf(what, sizeof what, "get %zu MiB throughput vs baseline", size / kMiB);
    PrintRatio(what, base / get, 0.8);
  }
  std::printf("connections refused while the server was between two clients: %d\n", refused);
  // Flat cost per MiB: the largest size may cost at most 25 % more per MiB than the smallest.
  PrintRatio("put cost per MiB, 1 MiB over 256 MiB", putPerMiB[0] / putPerMiB[2], 0.8);
  PrintRatio("get cost per MiB, 1 MiB over 256 MiB", getPerMiB[0] / getPerMiB[2], 0.8);

  const double payloadBytes = 256.0 * kMiB;
  std::printf(
      "server receiving a 256 MiB incompressible put: peak RSS %.0f MiB (%.0f MiB at start), %.2f x "
      "payload\n",
      peak / kMiB, startRss / kMiB, peak / payloadBytes);
  PrintRatio("server peak memory, 1.5 x payload over peak RSS", 1.5 * payloadBytes / peak, 1.0);
  return 0;
}
