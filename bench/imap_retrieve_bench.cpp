// A retrieval of one data-mail transfer of three parts from behind 100,000 other mails in a loopback
// IMAPS mailbox (signing on, listing, fetching the parts, joining them and deleting them) by `CMail`,
// against Python's imaplib doing the same (bench/imap_retrieve.py). Each run gets a fresh transfer, made
// by a sender through a scratch post office and put into the mailbox's new/ folder. Runs private dovecot and
// postfix servers (root needed); prints a note and no ratio where they cannot run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "mail_servers.hpp"
#include "support/command.hpp"
#include "swmail/cmail.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"

namespace {

namespace fs = std::filesystem;
using swmail::bench::MailServers;
using swmail::bench::MakeMail;
using swmail::bench::Quoted;
using swmail::test::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kRuns = 3;
constexpr std::int32_t kSender = 42;
constexpr std::size_t kDataBytes = 2 * 512000 + 100000;  // three parts
constexpr const char* kStore = "store1@example.test";
constexpr const char* kHq = "hq@example.test";

const fs::path kSource = SWMAIL_SOURCE_DIR;

swmail::ByteArray MakeData(int run) {
  swmail::ByteArray data(kDataBytes);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((i * 2654435761u + static_cast<std::size_t>(run) * 97) >> 7);
  return data;
}

// Sends a fresh transfer of `data` through a scratch post office and puts its mails into `inbox`/new.
void PutTransfer(const fs::path& scratch, const fs::path& inbox, const swmail::ByteArray& data) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
  const fs::path office = scratch / "post";
  swmail::MaildirPostOffice(office).CreateMailbox(kStore);
  swmail::MaildirPostOffice(office).CreateMailbox(kHq);
  swmail::MailProgramConfig program{"Store", swmail::kMaildirBackend, {}};
  program.values[swmail::kPostOfficeValueName] = office.string();
  program.values[swmail::kAddressValueName] = kStore;
  auto mail = MakeMail(scratch, program);
  const swmail::Variant input(data);
  std::string version = "7.5", address = kHq, user, password;
  if (!mail->EnsureConnection() || !mail->SendTo(input, version, address, user, password, kSender)) {
    std::cerr << "imap retrieve: the transfer could not be sent\n";
    std::exit(1);
  }
  int moved = 0;
  for (const auto& entry :
       fs::directory_iterator(swmail::MaildirPostOffice(office).MailboxPath(kHq) / "new")) {
    const fs::path target = inbox / "new" / entry.path().filename();
    fs::copy_file(entry.path(), target);
    if (::chown(target.c_str(), 65534, 65534) != 0 || ::chmod(target.c_str(), 0600) != 0) {
      std::cerr << "imap retrieve: " << target << " cannot be given to the mail server\n";
      std::exit(1);
    }
    ++moved;
  }
  if (moved != 3) {
    std::cerr << "imap retrieve: the transfer has " << moved << " mails, not 3\n";
    std::exit(1);
  }
}

double Ours(const fs::path& top, const swmail::MailProgramConfig& program) {
  const auto start = Clock::now();
  auto mail = MakeMail(top, program);
  mail->Listeners().OnError = [](const std::string& text) { std::cerr << "imap retrieve: " << text << '\n'; };
  std::string user, password;
  const swmail::ByteArray data =
      mail->EnsureConnection() ? mail->Retrieve(user, password, kSender) : swmail::ByteArray();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (data.size() != kDataBytes) {
    std::cerr << "imap retrieve: " << data.size() << " bytes retrieved, not " << kDataBytes << '\n';
    std::exit(1);
  }
  return seconds;
}

double Baseline(const MailServers& servers) {
  const std::string command = "IMAP_PASSWORD=secret2 python3 " + Quoted(kSource / "bench/imap_retrieve.py") +
                              " 127.0.0.1 " + std::to_string(servers.ImapsPort()) + " " +
                              Quoted(servers.CaFile()) + " " + kHq + " " +
                              Quoted(servers.top() / "baseline.out");
  double seconds = 0;
  std::size_t bytes = 0;
  if (std::sscanf(RunCommand(command).c_str(), "%lf %zu", &seconds, &bytes) != 2 || bytes != kDataBytes) {
    std::cerr << "imap retrieve: the imaplib baseline failed\n";
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  if (!swmail::bench::CanRunMailServers()) {
    std::cout << "imap retrieve: skipped (needs root and the dovecot and postfix packages)\n";
    return 0;
  }
  MailServers servers;
  if (!servers.Start({30000, 34000, 38000, 42000})) {
    std::cerr << "imap retrieve: the mail test servers did not start\n";
    return 1;
  }
  RunCommand("python3 " + Quoted(kSource / "tests/fill_maildir.py") + " " + Quoted(servers.Inbox(kHq)) + " " +
             std::to_string(kMessages));
  const swmail::MailProgramConfig program = servers.Program("HQ", kHq, "secret2");
  const fs::path scratch = servers.top() / "sender";
  const fs::path work = servers.top() / "hq";
  fs::create_directories(work);
  int transfer = 0;
  // Dovecot indexes the 100,000 mails once (and moves them to cur/ at the first SELECT), for both.
  PutTransfer(scratch, servers.Inbox(kHq), MakeData(transfer++));
  Baseline(servers);
  double ours = 1e9, baseline = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    PutTransfer(scratch, servers.Inbox(kHq), MakeData(transfer++));
    ours = std::min(ours, Ours(work, program));
    PutTransfer(scratch, servers.Inbox(kHq), MakeData(transfer++));
    baseline = std::min(baseline, Baseline(servers));
  }
  std::printf(
      "imap retrieve of a 3-part transfer behind %d mails: ours %.3f s, imaplib %.3f s (best of %d)\n",
      kMessages, ours, baseline, kRuns);
  swmail::bench::PrintRatio("imap retrieve behind 100000 mails, imaplib time / ours", baseline / ours, 1.0);
  return 0;
}
