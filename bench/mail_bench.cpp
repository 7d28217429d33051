// Data by mail, send and retrieve with waits 0, against bench/mail_baseline.py doing the same job with
// Python's standard library on the same mailboxes in the same run: through a local post office (mailbox),
// and through the loopback dovecot and postfix (smtplib, imaplib) where they can run (root, daemons
// installed). Inputs of 50 MiB: random bytes (103 parts) and text-like data, sent uncompressed on both sides
// so that the mail handling is what is compared. Also the cost per MiB from 1 to 50 MiB and the peak memory
// of a retrieve (measured in a child process of its own). Everything runs in a memory file system
// (/dev/shm, else /tmp), so that the disk's flushes do not decide the figures, for both sides alike.
// Prints "ratio ..." lines; no assertions on time. `--maildir-only` leaves the servers out.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench_util.hpp"
#include "mail_servers.hpp"
#include "swmail/cmail.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"

namespace {

namespace fs = std::filesystem;
using swmail::ByteArray;
using Clock = std::chrono::steady_clock;

using swmail::bench::kMiB;
using swmail::bench::StatusKiB;
constexpr const char* kStore = "store1@example.test";
constexpr const char* kHq = "hq@example.test";

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ByteArray RandomBytes(std::size_t size) {
  std::mt19937_64 random(42);
  ByteArray bytes(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, bytes.data() + i);
  }
  return bytes;
}

ByteArray TextLike(std::size_t size) {
  std::mt19937 random(7);
  static const char* kWords[] = {"STORE", "ITEM",  "QTY",  "PRICE", "the",    "sale", "of",   "week",
                                 "total", "stock", "item", "unit",  "return", "cash", "card", "line"};
  ByteArray out;
  out.reserve(size + 32);
  while (out.size() < size) {
    const std::string word = kWords[random() % 16] + std::to_string(random() % 1000);
    out.insert(out.end(), word.begin(), word.end());
    out.push_back(random() % 12 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

void WriteBytes(const fs::path& path, const ByteArray& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ByteArray ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Run(const std::string& command) {
  return std::system(command.c_str());
}

std::size_t Mails(const fs::path& maildir) {
  std::size_t n = 0;
  for (const char* box : {"new", "cur"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(maildir / box, ec))
      n += entry.is_regular_file() ? 1 : 0;
  }
  return n;
}

bool WaitForMails(const fs::path& maildir, std::size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Mails(maildir) < count) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Times {
  double send = 0, retrieve = 0;
  double total() const { return send + retrieve; }
};

// Where the data mails go: the programs of both sides, the receiving Maildir and the baseline's arguments.
struct Route {
  std::string name;
  swmail::MailProgramConfig store, hq;
  fs::path inbox;
  std::string pythonSend, pythonRetrieve;  // commands, the data file and output file appended
};

// Our send and retrieve of `data`. With `openFirst` both sessions are open before the clock starts, so that
// only the transfer is timed; otherwise the sign-ons count too, as the baseline's log-ins do.
Times Ours(const fs::path& top, const Route& route, const ByteArray& data, bool openFirst = false) {
  auto store = swmail::bench::MakeMail(top, route.store);
  auto hq = swmail::bench::MakeMail(top, route.hq);
  if (openFirst && !(store->EnsureConnection() && hq->EnsureConnection()))
    std::fprintf(stderr, "%s: no session\n", route.name.c_str());
  std::string version = "7.5", address = kHq, user, password;
  Times times;
  auto start = Clock::now();
  if (!store->SendTo(swmail::Variant(data), version, address, user, password, 42))
    std::fprintf(stderr, "%s: the send failed\n", route.name.c_str());
  times.send = Seconds(start);
  store->CloseNetworkConnections();
  WaitForMails(route.inbox, (data.size() + swmail::kDataMailPartBytes - 1) / swmail::kDataMailPartBytes);
  start = Clock::now();
  const ByteArray back = hq->Retrieve(user, password, 42);
  times.retrieve = Seconds(start);
  hq->CloseNetworkConnections();
  if (back != data)
    std::fprintf(stderr, "%s: the retrieved data differs\n", route.name.c_str());
  return times;
}

Times Python(const fs::path& top, const Route& route, const ByteArray& data) {
  const fs::path in = top / "baseline-in.bin", out = top / "baseline-out.bin";
  WriteBytes(in, data);
  Times times;
  auto start = Clock::now();
  if (Run(route.pythonSend + " '" + in.string() + "'") != 0)
    std::fprintf(stderr, "%s: the baseline send failed\n", route.name.c_str());
  times.send = Seconds(start);
  WaitForMails(route.inbox, (data.size() + swmail::kDataMailPartBytes - 1) / swmail::kDataMailPartBytes);
  start = Clock::now();
  if (Run(route.pythonRetrieve + " '" + out.string() + "'") != 0)
    std::fprintf(stderr, "%s: the baseline retrieve failed\n", route.name.c_str());
  times.retrieve = Seconds(start);
  if (ReadBytes(out) != data)
    std::fprintf(stderr, "%s: the baseline's data differs\n", route.name.c_str());
  return times;
}

void Compare(const fs::path& top, const Route& route) {
  const struct {
    const char* what;
    ByteArray data;
  } inputs[] = {{"random", RandomBytes(50 * kMiB)}, {"text-like", TextLike(50 * kMiB)}};
  for (const auto& input : inputs) {
    const Times ours = Ours(top, route, input.data);
    const Times python = Python(top, route, input.data);
    std::printf("%s, 50 MiB %s: ours send %.2f s, retrieve %.2f s; python send %.2f s, retrieve %.2f s\n",
                route.name.c_str(), input.what, ours.send, ours.retrieve, python.send, python.retrieve);
    const std::string what = "mail " + route.name + " 50 MiB " + input.what + " vs python";
    swmail::bench::PrintRatio(what.c_str(), python.total() / ours.total(), 1.0);
  }
}

// Cost per MiB of send plus retrieve at 1, 10 and 50 MiB, sessions open: the least over the most (within
// 25 %: 0.8).
void Flatness(const fs::path& top, const Route& route) {
  double best = 1e300, worst = 0;
  for (const std::size_t mib : {1, 10, 50}) {
    const ByteArray data = RandomBytes(mib * kMiB);
    double perMiB = 1e300;
    Times fastest;
    for (int round = 0; round < 3; ++round) {
      const Times times = Ours(top, route, data, true);
      if (times.total() / static_cast<double>(mib) < perMiB) {
        perMiB = times.total() / static_cast<double>(mib);
        fastest = times;
      }
    }
    std::fprintf(stderr, "  split: send %.1f ms, retrieve %.1f ms\n", fastest.send * 1000,
                 fastest.retrieve * 1000);
    std::printf("%s, %zu MiB: %.1f ms per MiB (send and retrieve)\n", route.name.c_str(), mib, perMiB * 1000);
    best = std::min(best, perMiB);
    worst = std::max(worst, perMiB);
  }
  const std::string what = "mail " + route.name + " cost per MiB flat 1..50 MiB (least/most)";
  swmail::bench::PrintRatio(what.c_str(), best / worst, 0.8);
}

// The child of the peak-memory measure: retrieves one transfer and prints its peak resident growth in KiB.
int PeakChild(const fs::path& top, const std::string& postOffice) {
  swmail::MailProgramConfig hq{"HQ", swmail::kMaildirBackend, {}};
  hq.values[swmail::kPostOfficeValueName] = postOffice;
  hq.values[swmail::kAddressValueName] = kHq;
  auto mail = swmail::bench::MakeMail(top, hq);
  std::string user, password;
  if (!mail->EnsureConnection())
    return 1;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = StatusKiB("VmRSS:");
  const ByteArray data = mail->RetreiveMAPIMessage(42);
  const long peak = StatusKiB("VmHWM:");
  std::printf("%zu %ld\n", data.size(), peak - before);
  return 0;
}

void PeakMemory(const fs::path& top, const Route& route, const char* self) {
  const ByteArray data = RandomBytes(50 * kMiB);
  auto store = swmail::bench::MakeMail(top, route.store);
  std::string version = "7.5", address = kHq, user, password;
  store->SendTo(swmail::Variant(data), version, address, user, password, 42);
  store.reset();
  const fs::path childTop = top / "peak";
  fs::create_directories(childTop);
  const std::string command = std::string("'") + self + "' --peak-child '" + childTop.string() + "' '" +
                              route.store.values.at(swmail::kPostOfficeValueName) + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::size_t size = 0;
  long grewKiB = -1;
  if (pipe == nullptr || std::fscanf(pipe, "%zu %ld", &size, &grewKiB) != 2 || size != data.size()) {
    std::fprintf(stderr, "peak memory: the child did not retrieve the transfer\n");
  }
  if (pipe != nullptr)
    ::pclose(pipe);
  const double grew = static_cast<double>(grewKiB) * 1024;
  std::printf("%s, retrieve of 50 MiB: peak resident growth %.1f MiB\n", route.name.c_str(), grew / kMiB);
  swmail::bench::PrintRatio(("mail " + route.name + " retrieve peak memory (3 x size / peak)").c_str(),
                            grew > 0 ? 3.0 * static_cast<double>(data.size()) / grew : 0, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-child")
    return PeakChild(argv[2], argv[3]);
  const bool maildirOnly = argc == 2 && std::string(argv[1]) == "--maildir-only";
  const fs::path source = SWMAIL_SOURCE_DIR;
  const std::string python = "python3 " + swmail::bench::Quoted(source / "bench" / "mail_baseline.py");
  std::string pattern =
      std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/swmail-mail-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path top = pattern;
  ::chmod(top.c_str(), 0755);

  // The local post office.
  {
    const fs::path office = top / "post";
    swmail::MaildirPostOffice(office).CreateMailbox(kStore);
    swmail::MaildirPostOffice(office).CreateMailbox(kHq);
    Route route;
    route.name = "maildir";
    route.store = {"Store", swmail::kMaildirBackend, {}};
    route.store.values[swmail::kPostOfficeValueName] = office.string();
    route.store.values[swmail::kAddressValueName] = kStore;
    route.hq = route.store;
    route.hq.name = "HQ";
    route.hq.values[swmail::kAddressValueName] = kHq;
    route.inbox = swmail::MaildirPostOffice(office).MailboxPath(kHq);
    route.pythonSend = python + " maildir-send " + swmail::bench::Quoted(route.inbox);
    route.pythonRetrieve = python + " maildir-retrieve " + swmail::bench::Quoted(route.inbox);
    Compare(top / "post-run", route);
    Flatness(top / "post-run", route);
    PeakMemory(top / "post-run", route, argv[0]);
  }

  // The loopback servers, where they can run.
  const int base = 27000 + static_cast<int>(::getpid() % 40) * 100;
  swmail::bench::MailServers servers;
  if (maildirOnly) {
    std::printf("mail servers: not run (--maildir-only)\n");
  } else if (!swmail::bench::CanRunMailServers()) {
    std::printf("mail servers: not run (they need root and dovecot and postfix installed)\n");
  } else if (!servers.Start({base, base + 4000})) {
    std::printf("mail servers: did not start (scripts/mail-test-servers.sh start FOLDER %d)\n", base);
  } else {
    Route route;
    route.name = "imap+smtp";
    route.store = servers.Program("Store", kStore, "secret1");
    route.hq = servers.Program("HQ", kHq, "secret2");
    route.inbox = servers.Inbox(kHq);
    const std::string ca = swmail::bench::Quoted(servers.CaFile());
    route.pythonSend = python + " net-send " + std::to_string(servers.SmtpsPort()) + " " + ca;
    route.pythonRetrieve = python + " net-retrieve " + std::to_string(servers.ImapsPort()) + " " + ca;
    Compare(top / "net-run", route);
    Flatness(top / "net-run", route);
  }
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
