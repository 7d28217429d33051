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

#include "mail_servers.hpp"
#include "support/command.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_program.hpp"

namespace {

namespace fs = std::filesystem;
using swmail::bench::MailServers;
using swmail::bench::Quoted;
using swmail::test::RunCommand;
using Clock = std::chrono::steady_clock;

// Used both to fill the mailbox and to check what each side lists, so a short listing ends the
// program instead of passing as a fast time.
constexpr int kMessages = 10000;
constexpr int kRuns = 3;
constexpr const char* kHq = "hq@example.test";
const fs::path kSource = SWMAIL_SOURCE_DIR;

// Each call builds a new backend, so making it and signing on count in the time along with the
// listing.
double Ours(const swmail::MailProgramConfig& config) {
  const auto start = Clock::now();
  const std::unique_ptr<swmail::MailBackend> backend = swmail::MakeMailBackend(config);
  backend->SignOn("", "");
  const std::vector<swmail::MailboxEntry> listed = backend->ListInbox();
  // The clock stops before the subjects are checked and while the backend still exists, so neither
  // the check nor its teardown is timed.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto with_subject =
      std::count_if(listed.begin(), listed.end(), [](const swmail::MailboxEntry& entry) {
        // The header is tested before it is read; an entry without one counts as a missing
        // subject.
        return entry.header && entry.header->find("Subject: fill ") != std::string::npos;
      });
  if (with_subject != kMessages) {
    std::cerr << "imap listing: " << with_subject << " of " << kMessages << " subjects listed\n";
    std::exit(1);
  }
  return seconds;
}

// Returns the seconds the script reports about itself, not the time measured around the command.
double Baseline(const MailServers& servers) {
  const std::string command = "IMAP_PASSWORD=secret2 python3 " + Quoted(kSource / "bench/imap_subjects.py") +
                              " 127.0.0.1 " + std::to_string(servers.ImapsPort()) + " " +
                              Quoted(servers.CaFile()) + " " + kHq;
  double seconds = 0;
  int subjects = 0;
  // Both fields must parse before the count is compared; empty output gives EOF, which is not 2
  // and so fails as well.
  if (std::sscanf(RunCommand(command).c_str(), "%lf %d", &seconds, &subjects) != 2 || subjects != kMessages) {
    std::cerr << "imap listing: the imaplib baseline failed\n";
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  if (!swmail::bench::CanRunMailServers()) {
    std::cout << "imap listing: skipped (needs root and the dovecot and postfix packages)\n";
    return 0;
  }
  MailServers servers;
  if (!servers.Start({29000, 33000, 37000, 41000})) {
    std::cerr << "imap listing: the mail test servers did not start\n";
    return 1;
  }
  // The result is not looked at here: an incomplete fill shows up in the first Baseline call,
  // whose count check exits.
  RunCommand("python3 " + Quoted(kSource / "tests/fill_maildir.py") + " " + Quoted(servers.Inbox(kHq)) + " " +
             std::to_string(kMessages));
  swmail::MailProgramConfig config = servers.Program("Bench", kHq, "secret2");
  config.values.erase("IdleTimeout");
  try {
    Baseline(servers);  // dovecot indexes the new mail once, for both
    double ours = 1e9, baseline = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      // The sides take turns, so a slow spell of the machine can fall on both, and the minimum
      // drops disturbed runs.
      ours = std::min(ours, Ours(config));
      baseline = std::min(baseline, Baseline(servers));
    }
    std::printf("imap listing of %d messages: ours %.3f s, imaplib %.3f s (best of %d)\n", kMessages, ours,
                baseline, kRuns);
    // Above 1 means ours is faster: 0.50 s against 0.80 s prints 1.60. A missed target does not
    // change the exit status.
    std::printf("ratio imap subjects of %d messages, imaplib time / ours: %.2f (target >= 1.0)\n", kMessages,
                baseline / ours);
  } catch (const swmail::Error& e) {
    std::cerr << "imap listing: " << e.Description() << '\n';
    return 1;
  }
  return 0;
}
