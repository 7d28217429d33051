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
#include "support/command.hpp"
#include "swmail/cmail.hpp"
#include "swmail/mail_program.hpp"
#include "swmail/maildir.hpp"

namespace {

namespace fs = std::filesystem;
using swmail::test::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kRuns = 3;
constexpr std::int32_t kSender = 42;
constexpr std::size_t kDataBytes = 2 * 512000 + 100000;  // three parts
constexpr const char* kStore = "store1@example.test";
constexpr const char* kHq = "hq@example.test";
// Port bases tried in turn for the private servers (each uses base + 25 ... base + 995).
constexpr int kBases[] = {30000, 34000, 38000, 42000};

const fs::path kSource = SWMAIL_SOURCE_DIR;

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Private servers in a folder of their own, stopped and removed at the end.
class Servers {
 public:
  bool Start() {
    std::string pattern = (fs::temp_directory_path() / "swmail-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return false;
    top_ = pattern;
    ::chmod(top_.c_str(), 0755);
    folder_ = top_ / "run";
    for (int base : kBases) {
      if (Script("start " + Quoted(folder_) + " " + std::to_string(base))) {
        base_ = base;
        return true;
      }
      Script("stop " + Quoted(folder_));
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
    return false;
  }
  ~Servers() {
    if (top_.empty())
      return;
    Script("stop " + Quoted(folder_));
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  const fs::path& top() const { return top_; }
  const fs::path& folder() const { return folder_; }
  int ImapsPort() const { return base_ + 993; }
  fs::path Inbox() const { return folder_ / "mail" / kHq / "Maildir"; }

 private:
  static bool Script(const std::string& arguments) {
    const std::string command =
        "bash " + Quoted(kSource / "scripts/mail-test-servers.sh") + " " + arguments + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  fs::path top_;
  fs::path folder_;
  int base_ = 0;
};

// A CMail over `program` (in a registry of its own under `top`), without waits or compression.
std::unique_ptr<swmail::CMail> MakeMail(const fs::path& top, const swmail::MailProgramConfig& program) {
  auto registry = std::make_shared<swmail::Registry>(top / (program.name + ".db"));
  swmail::AddMailProgram(*registry, program);
  swmail::CMailEnvironment env;
  env.workFolder = top / (program.name + "-work");
  env.registry = registry;
  env.waits.afterDataMail = 0;
  env.waits.afterFailedTransfer = 0;
  auto mail = std::make_unique<swmail::CMail>(env);
  mail->SetSettings(std::make_shared<swmail::BasicHostSettings>(
      std::make_shared<swmail::BasicEmailSettings>(false, program.name)));
  mail->SetCompressDecodeData(false);
  return mail;
}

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

double Baseline(const Servers& servers) {
  const std::string command = "IMAP_PASSWORD=secret2 python3 " + Quoted(kSource / "bench/imap_retrieve.py") +
                              " 127.0.0.1 " + std::to_string(servers.ImapsPort()) + " " +
                              Quoted(servers.folder() / "cert.pem") + " " + kHq + " " +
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
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/dovecot") || !fs::exists("/usr/sbin/postfix")) {
    std::cout << "imap retrieve: skipped (needs root and the dovecot and postfix packages)\n";
    return 0;
  }
  Servers servers;
  if (!servers.Start()) {
    std::cerr << "imap retrieve: the mail test servers did not start\n";
    return 1;
  }
  RunCommand("python3 " + Quoted(kSource / "tests/fill_maildir.py") + " " + Quoted(servers.Inbox()) + " " +
             std::to_string(kMessages));
  const fs::path password = servers.top() / "bench-password";
  std::ofstream(password) << "secret2\n";
  fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);

  swmail::MailProgramConfig program{"HQ", "imap", {}};
  program.values = {{"StoreUrl", "imaps://127.0.0.1:" + std::to_string(servers.ImapsPort())},
                    {"SubmitUrl", "smtps://127.0.0.1:" + std::to_string(servers.ImapsPort() - 993 + 465)},
                    {"User", kHq},
                    {"Address", kHq},
                    {"PasswordFile", password.string()},
                    {"CaFile", (servers.folder() / "cert.pem").string()},
                    {"IdleTimeout", "60"}};
  const fs::path scratch = servers.top() / "sender";
  const fs::path work = servers.top() / "hq";
  fs::create_directories(work);
  int transfer = 0;
  // Dovecot indexes the 100,000 mails once (and moves them to cur/ at the first SELECT), for both.
  PutTransfer(scratch, servers.Inbox(), MakeData(transfer++));
  Baseline(servers);
  double ours = 1e9, baseline = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    PutTransfer(scratch, servers.Inbox(), MakeData(transfer++));
    ours = std::min(ours, Ours(work, program));
    PutTransfer(scratch, servers.Inbox(), MakeData(transfer++));
    baseline = std::min(baseline, Baseline(servers));
  }
  std::printf(
      "imap retrieve of a 3-part transfer behind %d mails: ours %.3f s, imaplib %.3f s (best of %d)\n",
      kMessages, ours, baseline, kRuns);
  swmail::bench::PrintRatio("imap retrieve behind 100000 mails, imaplib time / ours", baseline / ours, 1.0);
  return 0;
}
