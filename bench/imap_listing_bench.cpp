// The listing of a 10,000-message mailbox over loopback IMAPS (signing on, UIDs, Subject and Date lines of
// every message) by the network backend, against Python's imaplib doing a UID SEARCH and batched
// BODY.PEEK[HEADER.FIELDS (SUBJECT)] fetches. Runs private dovecot and postfix servers (root needed); prints
// a note and no ratio where they cannot run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "support/command.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_program.hpp"

namespace {

namespace fs = std::filesystem;
using swmail::test::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10000;
constexpr int kRuns = 3;
// Port bases tried in turn for the private servers (each uses base + 25 ... base + 995).
constexpr int kBases[] = {29000, 33000, 37000, 41000};
int base_port = 0;
int ImapsPort() {
  return base_port + 993;
}

const fs::path kSource = SWMAIL_SOURCE_DIR;

// Private servers in a folder of their own, stopped and removed at the end.
class Servers {
 public:
  bool Start() {
    std::string pattern = (fs::temp_directory_path() / "swmail-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return false;
    top_ = pattern;
    folder_ = top_ / "run";
    for (int base : kBases) {
      if (Script("start '" + folder_.string() + "' " + std::to_string(base))) {
        base_port = base;
        return true;
      }
      Script("stop '" + folder_.string() + "'");
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
    return false;
  }
  ~Servers() {
    if (top_.empty())
      return;
    Script("stop '" + folder_.string() + "'");
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  const fs::path& folder() const { return folder_; }

 private:
  bool Script(const std::string& arguments) {
    const std::string command = "bash '" + (kSource / "scripts/mail-test-servers.sh").string() + "' " +
                                arguments + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  fs::path top_;
  fs::path folder_;
};

double Ours(const swmail::MailProgramConfig& config) {
  const auto start = Clock::now();
  const std::unique_ptr<swmail::MailBackend> backend = swmail::MakeMailBackend(config);
  backend->SignOn("", "");
  const std::vector<swmail::MailboxEntry> listed = backend->ListInbox();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto with_subject =
      std::count_if(listed.begin(), listed.end(), [](const swmail::MailboxEntry& entry) {
        return entry.header && entry.header->find("Subject: fill ") != std::string::npos;
      });
  if (with_subject != kMessages) {
    std::cerr << "imap listing: " << with_subject << " of " << kMessages << " subjects listed\n";
    std::exit(1);
  }
  return seconds;
}

double Baseline(const fs::path& ca_file) {
  const std::string command = "IMAP_PASSWORD=secret2 python3 '" +
                              (kSource / "bench/imap_subjects.py").string() + "' 127.0.0.1 " +
                              std::to_string(ImapsPort()) + " '" + ca_file.string() + "' hq@example.test";
  double seconds = 0;
  int subjects = 0;
  if (std::sscanf(RunCommand(command).c_str(), "%lf %d", &seconds, &subjects) != 2 || subjects != kMessages) {
    std::cerr << "imap listing: the imaplib baseline failed\n";
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/dovecot") || !fs::exists("/usr/sbin/postfix")) {
    std::cout << "imap listing: skipped (needs root and the dovecot and postfix packages)\n";
    return 0;
  }
  Servers servers;
  if (!servers.Start()) {
    std::cerr << "imap listing: the mail test servers did not start\n";
    return 1;
  }
  const fs::path maildir = servers.folder() / "mail" / "hq@example.test" / "Maildir";
  RunCommand("python3 '" + (kSource / "tests/fill_maildir.py").string() + "' '" + maildir.string() + "' " +
             std::to_string(kMessages));
  const fs::path password = servers.folder() / "bench-password";
  std::FILE* file = std::fopen(password.c_str(), "w");
  std::fputs("secret2\n", file);
  std::fclose(file);
  fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);

  swmail::MailProgramConfig config;
  config.name = "Bench";
  config.backend = "imap";
  config.values = {{"StoreUrl", "imaps://127.0.0.1:" + std::to_string(ImapsPort())},
                   {"SubmitUrl", "smtps://127.0.0.1:" + std::to_string(base_port + 465)},
                   {"User", "hq@example.test"},
                   {"Address", "hq@example.test"},
                   {"PasswordFile", password.string()},
                   {"CaFile", (servers.folder() / "cert.pem").string()}};
  try {
    Baseline(servers.folder() / "cert.pem");  // dovecot indexes the new mail once, for both
    double ours = 1e9, baseline = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      ours = std::min(ours, Ours(config));
      baseline = std::min(baseline, Baseline(servers.folder() / "cert.pem"));
    }
    std::printf("imap listing of %d messages: ours %.3f s, imaplib %.3f s (best of %d)\n", kMessages, ours,
                baseline, kRuns);
    std::printf("ratio imap subjects of %d messages, imaplib time / ours: %.2f (target >= 1.0)\n", kMessages,
                baseline / ours);
  } catch (const swmail::Error& e) {
    std::cerr << "imap listing: " << e.Description() << '\n';
    return 1;
  }
  return 0;
}
