// The swmail tool against what a user would run instead, on one generated 256 MiB retail sales CSV:
//   - `swmail put` to `swmail serve` against rsync with zstd compression to an rsync daemon, both over
//     loopback (with the default workers and with --threads 0), and, for comparison, against rsync
//     flushing the file to disk before it ends as `swmail serve` does;
//   - `swmail compress` against `zstd -3 -T0`, and `swmail decompress` against `zstd -d`, file to file;
//   - `swmail put` against `zstd -3 -T0` compressing the same file alone: what the whole exchange (read,
//     compress, send, decode, write, flush) costs over its compression;
//   - the peak resident memory of `swmail serve` over all those puts (a bounded buffer per exchange).
// Each pair runs side by side, three times over, so both feel the same load; a ratio compares the best
// times, and the line before it gives the range over the three rounds. The rsync daemon runs in a folder of
// this benchmark's own, on a port of its own, and is stopped by its process id.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kCsvBytes = std::size_t{256} << 20;
constexpr int kRounds = 3;
/// Where the tools' standard error goes, so that a failure can be told.
fs::path g_errors = "/dev/null";

/// The servers this benchmark started, and its work folder: a failure stops and removes them too.
std::vector<pid_t> g_servers;
fs::path g_work;

void StopServers() {
  for (const pid_t pid : g_servers) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  g_servers.clear();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tool_bench: %s\n", what.c_str());
  StopServers();
  if (!g_work.empty()) {
    std::error_code ignored;
    fs::remove_all(g_work, ignored);
  }
  std::exit(1);
}

// A sales export as a till system writes it: date, store, till, receipt, article, text, quantity, prices.
void WriteSalesCsv(const fs::path& path) {
  static const char* const kStores[] = {"Leeds", "York", "Bath", "Hull", "Ely", "Derby", "Wells", "Ripon"};
  static const char* const kItems[] = {"apples 1kg", "pears", "milk 1l",     "bread white", "cheddar 400g",
                                       "eggs x6",    "rice",  "tea 80 bags", "coffee 227g", "butter 250g"};
  std::mt19937_64 rng(20261224);
  std::string out;
  out.reserve(kCsvBytes + 256);
  out += "date,store,till,receipt,article,item,qty,unit_price,total\n";
  char line[160];
  std::uint32_t receipt = 100000;
  while (out.size() < kCsvBytes) {
    const unsigned qty = 1 + rng() % 9, cents = 20 + rng() % 1980;
    if (rng() % 4 == 0)
      ++receipt;
    const int n = std::snprintf(line, sizeof line, "2026-12-%02u,%s,%u,%u,%05u,%s,%u,%u.%02u,%u.%02u\n",
                                static_cast<unsigned>(1 + rng() % 24), kStores[rng() % 8],
                                static_cast<unsigned>(1 + rng() % 12), receipt,
                                static_cast<unsigned>(10000 + rng() % 5000), kItems[rng() % 10], qty,
                                cents / 100, cents % 100, qty * cents / 100, qty * cents % 100);
    out.append(line, static_cast<std::size_t>(n));
  }
  out.resize(kCsvBytes);
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

/// Starts `args` with its standard output and error into `stdoutTo`; for an empty path its output is
/// discarded and its standard error kept in `g_errors`. Its pid.
pid_t Start(const std::vector<std::string>& args, const fs::path& stdoutTo = {}) {
  const pid_t pid = fork();
  if (pid < 0)
    Die("fork failed");
  if (pid == 0) {
    // The tools' own reports (progress lines and the like) would drown the figures: they go to a file of
    // their own, or to the file that keeps the last job's standard error.
    const int output =
        ::open(stdoutTo.empty() ? "/dev/null" : stdoutTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errors =
        stdoutTo.empty() ? ::open(g_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : output;
    if (output >= 0)
      ::dup2(output, STDOUT_FILENO);
    if (errors >= 0)
      ::dup2(errors, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

/// Runs `args` to its end, once the disk has taken what earlier jobs wrote; its wall time in seconds. A
/// failure ends the benchmark.
double Run(const std::vector<std::string>& args) {
  // What an earlier job left to write to disk would otherwise slow down whichever job comes next.
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  if (::waitpid(Start(args), &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream said(g_errors);
    const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    Die("'" + args[0] + " " + args[1] + "' failed (status " + std::to_string(status) +
        "): " + text.substr(text.size() > 400 ? text.size() - 400 : 0));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// A loopback port that was free a moment ago.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    Die("no free port");
  ::close(s);
  return ntohs(addr.sin_port);
}

/// Waits until `file` holds a line starting with `prefix`; the rest of that line.
std::string WaitForLine(const fs::path& file, const std::string& prefix) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0)
        return line.substr(prefix.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Die("no '" + prefix + "' from " + file.string());
}

/// Waits until something accepts connections on the loopback `port`.
void WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (up)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Die("the rsync daemon did not come up");
}

void EmptyFolder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    fs::remove_all(entry.path());
}

/// The times of one pair over the rounds.
struct Pair {
  std::vector<double> ours, theirs;
  double Best(const std::vector<double>& t) const { return *std::min_element(t.begin(), t.end()); }
  void Report(const char* what, double target) const {
    const double ratio = Best(theirs) / Best(ours);
    double low = 1e300, high = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      low = std::min(low, theirs[i] / ours[i]);
      high = std::max(high, theirs[i] / ours[i]);
    }
    std::printf("%s: swmail best %.3f s, the other best %.3f s; per round %.2f to %.2f\n", what, Best(ours),
                Best(theirs), low, high);
    swmail::bench::PrintRatio(what, ratio, target);
  }
};

}  // namespace

int main() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string tool = (self.parent_path().parent_path() / "swmail").string();
  if (!fs::exists(tool))
    Die("no tool at " + tool);
  std::string pattern = (fs::temp_directory_path() / "swmail-tool-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    Die("no work folder");
  const fs::path work = pattern;
  g_work = work;
  g_errors = work / "errors.log";
  const fs::path csv = work / "sales.csv", received = work / "received", daemon = work / "rsyncd";
  fs::create_directories(received);
  fs::create_directories(daemon / "module");
  WriteSalesCsv(csv);
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("a %zu MiB sales CSV, %u cores\n", kCsvBytes >> 20, cores);

  // The rsync daemon: loopback only, its module in a folder of ours, writing as the user running this.
  const int rsyncPort = FreePort();
  {
    std::ofstream conf(daemon / "rsyncd.conf");
    conf << "address = 127.0.0.1\nport = " << rsyncPort
         << "\nuse chroot = no\npid file = " << (daemon / "pid").string()
         << "\nlog file = " << (daemon / "log").string() << "\nuid = " << ::getuid()
         << "\ngid = " << ::getgid() << "\n[bench]\npath = " << (daemon / "module").string()
         << "\nread only = false\n";
  }
  g_servers.push_back(
      Start({"rsync", "--daemon", "--no-detach", "--config=" + (daemon / "rsyncd.conf").string()}));
  WaitForPort(rsyncPort);

  const pid_t serve = Start({tool, "serve", "--port", "0", "--bind", "127.0.0.1", "--client-id", "STORE-7",
                             "--server-id", "HQ", "--out", received.string()},
                            work / "serve.out");
  g_servers.push_back(serve);
  const std::string to = "127.0.0.1:" + WaitForLine(work / "serve.out", "listening on port ");

  Pair put, putSingle, putDurable, compress, decompress;
  const std::string packed = (work / "sales.zst").string(), theirs = (work / "sales.theirs.zst").string();
  const std::vector<std::string> putArgs = {tool,          "put",     csv.string(),  "--to", to,
                                            "--client-id", "STORE-7", "--server-id", "HQ"};
  std::vector<std::string> single = putArgs;
  single.insert(single.end(), {"--threads", "0"});
  Run(putArgs);  // not timed: the server's first put
  EmptyFolder(received);
  for (int round = 0; round < kRounds; ++round) {
    // The two puts take turns at going first.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0)
        put.ours.push_back(Run(putArgs));
      else
        putSingle.ours.push_back(Run(single));
      EmptyFolder(received);
    }
    const std::vector<std::string> rsyncArgs = {"rsync",
                                                "--compress",
                                                "--compress-choice=zstd",
                                                "--compress-level=3",
                                                csv.string(),
                                                "rsync://127.0.0.1:" + std::to_string(rsyncPort) + "/bench/"};
    const double rsync = Run(rsyncArgs);
    EmptyFolder(daemon / "module");
    put.theirs.push_back(rsync);
    putSingle.theirs.push_back(rsync);
    // rsync does not flush what it wrote to disk before it ends; `swmail serve` does before it answers.
    // The same job with rsync flushing too, for comparison.
    std::vector<std::string> durable = rsyncArgs;
    durable.insert(durable.begin() + 1, "--fsync");
    putDurable.theirs.push_back(Run(durable));
    putDurable.ours.push_back(putSingle.ours.back());
    EmptyFolder(daemon / "module");

    compress.ours.push_back(Run({tool, "compress", "--force", csv.string(), packed}));
    compress.theirs.push_back(Run({"zstd", "-q", "-f", "-3", "-T0", csv.string(), "-o", theirs}));
    decompress.ours.push_back(Run({tool, "decompress", "--force", packed, (work / "back").string()}));
    decompress.theirs.push_back(
        Run({"zstd", "-q", "-f", "-d", theirs, "-o", (work / "back.theirs").string()}));
  }
  // The server's peak resident memory over all the puts: a buffer per exchange, never the payload.
  long servePeakKiB = -1;
  {
    std::ifstream status("/proc/" + std::to_string(serve) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0)
        servePeakKiB = std::atol(line.c_str() + 6);
    }
  }
  StopServers();
  if (fs::file_size(work / "back") != kCsvBytes)
    Die("the round trip lost bytes");
  fs::remove_all(work);

  put.Report("swmail put vs rsync -z zstd throughput", cores >= 4 ? 1.5 : 0.9);
  putSingle.Report("swmail put --threads 0 vs rsync -z zstd throughput", 0.9);
  std::printf(
      "for comparison, swmail put --threads 0 vs rsync --fsync -z zstd (both on disk when done): "
      "swmail best %.3f s, rsync best %.3f s, ratio %.2f\n",
      putDurable.Best(putDurable.ours), putDurable.Best(putDurable.theirs),
      putDurable.Best(putDurable.theirs) / putDurable.Best(putDurable.ours));
  std::printf("swmail serve over the puts of the 256 MiB file: peak RSS %.1f MiB\n",
              static_cast<double>(servePeakKiB) / 1024);
  swmail::bench::PrintRatioAtMost("swmail serve peak RSS in MiB, 256 MiB puts",
                                  static_cast<double>(servePeakKiB) / 1024, 64);
  compress.Report("swmail compress vs zstd -3 -T0 throughput", 0.9);
  // The put takes at most 1.5 times as long as compressing alone: a throughput ratio of at least 1 / 1.5.
  Pair putVsZstd;
  putVsZstd.ours = put.ours;
  putVsZstd.theirs = compress.theirs;
  putVsZstd.Report("swmail put vs zstd -3 -T0 (compress alone) throughput", 0.67);
  decompress.Report("swmail decompress vs zstd -d throughput", 0.9);
  return 0;
}
