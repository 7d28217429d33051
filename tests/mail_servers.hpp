// Real mail servers for the tests: a private dovecot (IMAP, POP3) and postfix (SMTP) on loopback, started by
// scripts/mail-test-servers.sh in a fresh folder and on ports of their own, stopped by process id at the end.
// Accounts: store1@example.test / secret1 and hq@example.test / secret2.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace swmail::testing {

class MailServers {
 public:
  /// Port offsets from the base, as the script uses them.
  static constexpr int kSmtp = 25, kSubmission = 587, kSmtps = 465, kImap = 143, kImaps = 993, kPop3 = 110,
                       kPop3s = 995;

  /// Why the servers cannot run here ("" when they can): they need root and the installed daemons.
  static std::string Unavailable() {
    if (::geteuid() != 0)
      return "the mail test servers need root (postfix refuses anything else)";
    for (const char* program : {"/usr/sbin/dovecot", "/usr/sbin/postfix", "/usr/bin/openssl"}) {
      if (!std::filesystem::exists(program)) {
        return std::string(program) + " is missing (install dovecot-imapd dovecot-pop3d postfix openssl)";
      }
    }
    return "";
  }

  /// Starts the servers in a new folder under the temporary folder; "" on success, else what went wrong.
  /// A base port whose ports are taken is passed over for another.
  std::string Start(const std::filesystem::path& script) {
    std::string pattern = (std::filesystem::temp_directory_path() / "swmail-servers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return "mkdtemp failed";
    top_ = pattern;
    std::string log;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int base = 20000 + static_cast<int>((::getpid() + attempt * 97) % 400) * 100;
      if (!PortsFree(base))
        continue;
      folder_ = top_ / ("run" + std::to_string(attempt));
      const std::string command = "bash '" + script.string() + "' start '" + folder_.string() + "' " +
                                  std::to_string(base) + " > '" + top_.string() + "/start.log' 2>&1";
      if (std::system(command.c_str()) == 0) {
        base_ = base;
        return "";
      }
      Stop(script);
    }
    return "the mail test servers did not start; see " + top_.string() + "/start.log";
  }

  /// Stops the servers by the process ids they wrote.
  void Stop(const std::filesystem::path& script) {
    if (folder_.empty())
      return;
    const std::string command =
        "bash '" + script.string() + "' stop '" + folder_.string() + "' > /dev/null 2>&1";
    (void)std::system(command.c_str());
    base_ = 0;
  }

  /// Removes the servers' folders (after `Stop`).
  void Remove() {
    std::error_code ec;
    if (!top_.empty())
      std::filesystem::remove_all(top_, ec);
  }

  int Port(int offset) const { return base_ + offset; }
  const std::filesystem::path& Folder() const noexcept { return folder_; }
  std::filesystem::path CaFile() const { return folder_ / "cert.pem"; }
  /// The Maildir of a test account, as the servers keep it.
  std::filesystem::path Maildir(const std::string& account) const {
    return folder_ / "mail" / account / "Maildir";
  }

  /// Number of messages in the account's Maildir (new and cur).
  int MessageCount(const std::string& account) const {
    int count = 0;
    for (const char* box : {"new", "cur"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(Maildir(account) / box, ec)) {
        if (entry.is_regular_file())
          ++count;
      }
    }
    return count;
  }

  /// Waits (at most `limit`) until the account holds `count` messages; true when it does.
  bool WaitForCount(const std::string& account, int count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (MessageCount(account) != count) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  /// Removes every message of the account straight from its Maildir (the servers cope with that).
  void EmptyMailbox(const std::string& account) const {
    for (const char* box : {"new", "cur"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(Maildir(account) / box, ec)) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }

 private:
  static bool PortsFree(int base) {
    for (int offset : {kSmtp, kSubmission, kSmtps, kImap, kImaps, kPop3, kPop3s}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0)
        return false;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(base + offset));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (!free)
        return false;
    }
    return true;
  }

  std::filesystem::path top_;
  std::filesystem::path folder_;
  int base_ = 0;
};

/// The servers shared by every test of the network test binary: started once before the first test, stopped
/// after the last. `Servers()` is null when they could not be started, and `Problem()` then says why.
class SharedMailServers : public ::testing::Environment {
 public:
  static MailServers* Servers() { return servers_.get(); }
  static const std::string& Problem() { return problem_; }
  /// True when the servers cannot run on this machine at all (not root, daemons missing): a reason to skip.
  /// A failed start on a machine that can run them is a failure instead.
  static bool Unsupported() { return unsupported_; }

  void SetUp() override {
    problem_ = MailServers::Unavailable();
    unsupported_ = !problem_.empty();
    if (unsupported_)
      return;
    auto servers = std::make_unique<MailServers>();
    problem_ = servers->Start(Script());
    if (problem_.empty())
      servers_ = std::move(servers);
  }
  void TearDown() override {
    if (!servers_)
      return;
    servers_->Stop(Script());
    servers_->Remove();
    servers_.reset();
  }

 private:
  static std::filesystem::path Script() {
    return std::filesystem::path(SWMAIL_TEST_SOURCE_DIR) / ".." / "scripts" / "mail-test-servers.sh";
  }
  static inline std::unique_ptr<MailServers> servers_;
  static inline std::string problem_;
  static inline bool unsupported_ = false;
};

inline ::testing::Environment* const kSharedMailServersEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedMailServers);

/// For a test's SetUp: skips where the servers cannot run here, fails where they should have started.
#define SWMAIL_REQUIRE_MAIL_SERVERS()                                                                       \
  do {                                                                                                      \
    if (::swmail::testing::SharedMailServers::Servers() == nullptr) {                                       \
      if (::swmail::testing::SharedMailServers::Unsupported())                                              \
        GTEST_SKIP() << "no mail test servers: " << ::swmail::testing::SharedMailServers::Problem();        \
      FAIL() << "the mail test servers did not start: " << ::swmail::testing::SharedMailServers::Problem(); \
    }                                                                                                       \
  } while (false)

}  // namespace swmail::testing
