// A head office at closing time, against one `swmail serve` of this build, its output on the build's file
// system:
//   - 1000 stores, each a CSyncClient on a thread of its own, put 100 KB at once through a delay proxy that
//     gives every connection a 50 ms round trip (and a source address of its own, as stores have); printed:
//     stores per second, failures, p50/p99 of one store's put, and the ratio of the burst's stores per
//     second to one store's back-to-back puts straight on loopback, measured in the same run. Every stored
//     file is checked against what was sent: nothing lost, nothing twice.
//   - puts of 10 KB per second from 128 loopback clients at once, against the same server serving one
//     exchange at a time (--max-connections 1), in the same run;
//   - the peak resident memory of `swmail serve` taking one put of 256 MiB (it writes the put into its file
//     as it is decoded, so the payload is never held whole).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/sync_client.hpp"

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientId = "STORE-BENCH";
constexpr const char* kServerId = "HQ-BENCH";
constexpr int kStores = 1000;
constexpr std::size_t kStoreBytes = 100 * 1000;
constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr int kLoopbackClients = 128;
constexpr std::size_t kSmallBytes = 10 * 1000;
constexpr auto kSmallRun = std::chrono::seconds(3);

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sync_burst_bench: %s\n", what.c_str());
  std::exit(1);
}

// --- a `swmail serve` process ----------------------------------------------------------------------------

class ServeProcess {
 public:
  ServeProcess(const std::string& tool, const fs::path& out, const fs::path& log, int maxConnections) {
    const std::vector<std::string> args = {tool,
                                           "serve",
                                           "--port",
                                           "0",
                                           "--bind",
                                           "127.0.0.1",
                                           "--quiet",
                                           "--client-id",
                                           kClientId,
                                           "--server-id",
                                           kServerId,
                                           "--out",
                                           out.string(),
                                           "--max-connections",
                                           std::to_string(maxConnections),
                                           "--max-handshakes",
                                           "2048",
                                           "--max-queued",
                                           "2048"};
    pid_ = ::fork();
    if (pid_ < 0)
      Die("cannot fork");
    if (pid_ == 0) {
      std::FILE* err = std::fopen(log.c_str(), "w");
      if (err)
        ::dup2(::fileno(err), STDERR_FILENO);
      std::vector<char*> argv;
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(log);
      std::string word;
      while (in >> word) {
        if (word == "port" && (in >> port_))
          break;
      }
    }
    if (port_ == 0)
      Die("swmail serve did not say its port (see " + log.string() + ")");
  }
  ~ServeProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int Port() const { return port_; }
  /// Peak resident memory of the process so far, in KiB (-1 when unknown).
  long PeakKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value = -1;
    while (status >> key) {
      if (key == "VmHWM:" && (status >> value))
        return value;
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// --- the delay proxy -------------------------------------------------------------------------------------

// Forwards each connection to the server after `oneWay` in each direction, from a loopback address of its
// own per connection (127.1.x.y). A peer's orderly end is passed on as one, a reset as a reset.
class DelayProxy {
 public:
  DelayProxy(int target, std::chrono::milliseconds oneWay)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        target_(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target)),
        oneWay_(oneWay) {
    acceptor_.listen(4096);
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayProxy() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Link;
  // One direction of a link: what was read, each piece with the moment it is due at the other end.
  struct Direction {
    Direction(tcp::socket& f, tcp::socket& t, asio::io_context& io) : from(f), to(t), timer(io) {}
    tcp::socket& from;
    tcp::socket& to;
    asio::steady_timer timer;
    struct Piece {
      Clock::time_point due;
      std::vector<std::uint8_t> bytes;  // empty: the end (reset when `reset`)
      bool reset = false;
    };
    std::deque<Piece> pieces;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    bool writing = false;
  };
  struct Link : std::enable_shared_from_this<Link> {
    explicit Link(asio::io_context& io)
        : store(io), server(io), up(store, server, io), down(server, store, io) {}
    tcp::socket store, server;
    Direction up, down;
  };

  void Accept() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
      if (!ec)
        Open(std::move(socket));
      Accept();
    });
  }

  void Open(tcp::socket socket) {
    auto link = std::make_shared<Link>(io_);
    link->store = std::move(socket);
    const unsigned n = next_++;
    const std::string source = "127.1." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
    std::error_code ec;
    link->server.open(tcp::v4(), ec);
    link->server.set_option(tcp::socket::reuse_address(true), ec);
    link->server.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    link->store.set_option(tcp::no_delay(true), ec);
    link->server.async_connect(target_, [this, link](std::error_code failed) {
      if (failed) {
        std::error_code ignored;
        link->store.close(ignored);
        return;
      }
      std::error_code ignored;
      link->server.set_option(tcp::no_delay(true), ignored);
      Read(link, link->up);
      Read(link, link->down);
    });
  }

  void Read(const std::shared_ptr<Link>& link, Direction& d) {
    d.from.async_read_some(asio::buffer(d.buffer), [this, link, &d](std::error_code ec, std::size_t n) {
      const auto due = Clock::now() + oneWay_;
      if (ec) {
        d.pieces.push_back({due, {}, ec == asio::error::connection_reset});
      } else {
        d.pieces.push_back({due, std::vector<std::uint8_t>(d.buffer.begin(), d.buffer.begin() + n), false});
        Read(link, d);
      }
      if (!d.writing)
        Write(link, d);
    });
  }

  void Write(const std::shared_ptr<Link>& link, Direction& d) {
    if (d.pieces.empty()) {
      d.writing = false;
      return;
    }
    d.writing = true;
    d.timer.expires_at(d.pieces.front().due);
    d.timer.async_wait([this, link, &d](std::error_code) {
      Direction::Piece& piece = d.pieces.front();
      std::error_code ignored;
      if (piece.bytes.empty()) {
        if (piece.reset) {
          d.to.set_option(asio::socket_base::linger(true, 0), ignored);
          d.to.close(ignored);
          d.from.close(ignored);
        } else {
          d.to.shutdown(tcp::socket::shutdown_send, ignored);
        }
        d.pieces.clear();
        d.writing = false;
        return;
      }
      asio::async_write(d.to, asio::buffer(piece.bytes), [this, link, &d](std::error_code ec, std::size_t) {
        if (ec) {
          std::error_code ignored;
          d.from.close(ignored);
          d.pieces.clear();
          d.writing = false;
          return;
        }
        d.pieces.pop_front();
        Write(link, d);
      });
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  std::chrono::milliseconds oneWay_;
  std::thread thread_;
  unsigned next_ = 0;
};

// --- the stores ------------------------------------------------------------------------------------------

struct PutResult {
  bool ok = false;
  double seconds = 0;
  std::string error;
};

PutResult PutOnce(const swmail::ByteArray& data, int port, std::chrono::milliseconds idle) {
  swmail::CSyncClient client;
  client.SetIdleTimeout(idle);
  PutResult r;
  client.Listeners().OnError = [&](const std::string& text) { r.error = text; };
  const auto start = Clock::now();
  r.ok = client.SendTo(data, "127.0.0.1", port, kClientId, kServerId);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

std::uint64_t Fingerprint(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint8_t b : bytes)
    h = (h ^ b) * 1099511628211ull;
  return h ^ bytes.size();
}

// Every file in `out` against what was sent: how many of the sent arrays are missing, and how many files
// are extra (a second copy, or bytes nobody sent).
std::pair<int, int> CheckStored(const fs::path& out, const std::vector<swmail::ByteArray>& sent) {
  std::map<std::uint64_t, int> want;
  for (const auto& d : sent)
    ++want[Fingerprint(d)];
  int extra = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().filename().string().rfind("received-", 0) != 0)
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto it = want.find(Fingerprint(bytes));
    if (it == want.end() || it->second == 0)
      ++extra;
    else
      --it->second;
  }
  int missing = 0;
  for (const auto& [h, n] : want)
    missing += n;
  return {missing, extra};
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One store's puts back to back straight on loopback: puts per second.
double BackToBack(int port, const swmail::ByteArray& data) {
  constexpr int kPuts = 200;
  const auto start = Clock::now();
  for (int i = 0; i < kPuts; ++i) {
    if (!PutOnce(data, port, std::chrono::seconds(60)).ok)
      Die("a back-to-back put failed");
  }
  return kPuts / std::chrono::duration<double>(Clock::now() - start).count();
}

void Burst(const std::string& tool, const fs::path& work) {
  const fs::path out = work / "burst";
  fs::create_directories(out);
  ServeProcess serve(tool, out, work / "burst.log", 64);
  std::vector<swmail::ByteArray> data;
  for (int i = 0; i < kStores; ++i)
    data.push_back(swmail::bench::MixedData(kStoreBytes, 1000 + static_cast<std::uint64_t>(i)));
  const double alone = BackToBack(serve.Port(), data[0]);
  for (const auto& entry : fs::directory_iterator(out))
    fs::remove(entry.path());

  DelayProxy proxy(serve.Port(), kOneWay);
  std::vector<PutResult> results(kStores);
  std::vector<std::thread> stores;
  std::atomic<bool> go{false};
  for (int i = 0; i < kStores; ++i) {
    stores.emplace_back([&, i] {
      while (!go)
        std::this_thread::yield();
      results[i] = PutOnce(data[i], proxy.Port(), std::chrono::seconds(60));
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : stores)
    t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> times;
  int failures = 0;
  std::string firstError;
  for (const auto& r : results) {
    times.push_back(r.seconds);
    if (!r.ok) {
      ++failures;
      if (firstError.empty())
        firstError = r.error;
    }
  }
  const auto [missing, extra] = CheckStored(out, data);
  const double rate = kStores / took;
  std::printf(
      "burst: %d stores x %zu KB over a %lld ms round trip in %.2f s: %.0f stores/s, %d failures%s%s, "
      "p50 %.3f s, p99 %.3f s; stored files: %d missing, %d extra; one store back to back on "
      "loopback: %.0f puts/s\n",
      kStores, kStoreBytes / 1000, static_cast<long long>(2 * kOneWay.count()), took, rate, failures,
      firstError.empty() ? "" : " (first: ", firstError.empty() ? "" : (firstError + ")").c_str(),
      Percentile(times, 0.5), Percentile(times, 0.99), missing, extra, alone);
  swmail::bench::PrintRatio("sync burst of 1000 stores vs one store back to back", rate / alone, 1.0);
  swmail::bench::PrintRatioAtMost("sync burst failures, lost or duplicated puts",
                                  static_cast<double>(failures + missing + extra), 0.0);
}

// Puts of 10 KB from 128 loopback clients for a while: puts per second.
double ManyClients(const std::string& tool, const fs::path& work, int maxConnections) {
  const fs::path out = work / ("many-" + std::to_string(maxConnections));
  fs::create_directories(out);
  ServeProcess serve(tool, out, work / ("many-" + std::to_string(maxConnections) + ".log"), maxConnections);
  const swmail::ByteArray data = swmail::bench::MixedData(kSmallBytes, 7);
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> clients;
  const auto until = Clock::now() + kSmallRun;
  for (int i = 0; i < kLoopbackClients; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < until) {
        if (PutOnce(data, serve.Port(), std::chrono::seconds(60)).ok)
          ++done;
        else
          ++failed;
      }
    });
  }
  const auto start = Clock::now();
  for (auto& t : clients)
    t.join();
  const double rate = done / std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d loopback clients, 10 KB puts, --max-connections %d: %.0f puts/s, %d failed\n",
              kLoopbackClients, maxConnections, rate, failed.load());
  return rate;
}

// One put of 256 MiB: the server's peak resident memory in MiB.
void BigPut(const std::string& tool, const fs::path& work) {
  const fs::path out = work / "big";
  fs::create_directories(out);
  ServeProcess serve(tool, out, work / "big.log", 64);
  const long before = serve.PeakKiB();
  const swmail::ByteArray data = swmail::bench::MixedData(256 * swmail::bench::kMiB, 99);
  const PutResult r = PutOnce(data, serve.Port(), std::chrono::seconds(120));
  if (!r.ok)
    Die("the 256 MiB put failed: " + r.error);
  const double peak = static_cast<double>(serve.PeakKiB()) / 1024.0;
  std::printf("one 256 MiB put in %.2f s: serve peak RSS %.1f MiB (%.1f MiB before it)\n", r.seconds, peak,
              static_cast<double>(before) / 1024.0);
  swmail::bench::PrintRatioAtMost("swmail serve peak RSS in MiB for a 256 MiB put", peak, 64.0);
  fs::remove_all(out);
}

}  // namespace

int main() {
  // A thousand stores and their connections (twice over through the proxy) need descriptors.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 16384) {
    limit.rlim_cur = std::min<rlim_t>(16384, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path build = self.parent_path().parent_path();
  const std::string tool = (build / "swmail").string();
  if (!fs::exists(tool))
    Die("no tool at " + tool);
  std::string pattern = (build / "sync-burst-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    Die("no work folder");
  const fs::path work = pattern;

  Burst(tool, work);
  const double many = ManyClients(tool, work, 64);
  const double single = ManyClients(tool, work, 1);
  swmail::bench::PrintRatio("128 loopback clients, 10 KB puts/s vs one exchange at a time", many / single,
                            3.0);
  BigPut(tool, work);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
