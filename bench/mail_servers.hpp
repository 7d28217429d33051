// What the mail benchmarks share: private loopback dovecot and postfix servers
// (scripts/mail-test-servers.sh) in a folder of their own, and a CMail over one e-mail program without
// waits or compression.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "swmail/cmail.hpp"
#include "swmail/mail_program.hpp"

namespace swmail::bench {

/// Whether this machine can run the private servers (root, and the dovecot and postfix packages).
inline bool CanRunMailServers() {
  return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/dovecot") &&
         std::filesystem::exists("/usr/sbin/postfix");
}

/// Private servers under a fresh temporary folder, stopped and removed with the object. Each port base
/// tried gives the services base + 25 ... base + 995.
class MailServers {
 public:
  MailServers() = default;
  MailServers(const MailServers&) = delete;
  MailServers& operator=(const MailServers&) = delete;
  ~MailServers() {
    if (top_.empty())
      return;
    Script("stop " + Quoted(folder_));
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }

  bool Start(std::initializer_list<int> bases) {
    std::string pattern = (std::filesystem::temp_directory_path() / "swmail-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return false;
    top_ = pattern;
    ::chmod(top_.c_str(), 0755);
    folder_ = top_ / "run";
    for (int base : bases) {
      if (Script("start " + Quoted(folder_) + " " + std::to_string(base))) {
        base_ = base;
        return true;
      }
      Script("stop " + Quoted(folder_));
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
    return false;
  }

  /// The temporary folder (the servers' own files are in `folder()` below it).
  const std::filesystem::path& top() const { return top_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path CaFile() const { return folder_ / "cert.pem"; }
  int ImapsPort() const { return base_ + 993; }
  int SmtpsPort() const { return base_ + 465; }
  std::filesystem::path Inbox(const std::string& user) const { return folder_ / "mail" / user / "Maildir"; }

  /// An IMAP+SMTP program for `user`, whose password `secret` is written to an owner-only file in top().
  MailProgramConfig Program(const std::string& name, const std::string& user,
                            const std::string& secret) const {
    const std::filesystem::path password = top_ / (name + "-password");
    std::ofstream(password) << secret << "\n";
    ::chmod(password.c_str(), 0600);
    MailProgramConfig config{name, "imap", {}};
    config.values = {{"StoreUrl", "imaps://127.0.0.1:" + std::to_string(ImapsPort())},
                     {"SubmitUrl", "smtps://127.0.0.1:" + std::to_string(SmtpsPort())},
                     {"User", user},
                     {"Address", user},
                     {"PasswordFile", password.string()},
                     {"CaFile", CaFile().string()},
                     {"IdleTimeout", "60"}};
    return config;
  }

 private:
  static bool Script(const std::string& arguments) {
    const std::string command =
        "bash " + Quoted(std::filesystem::path(SWMAIL_SOURCE_DIR) / "scripts/mail-test-servers.sh") + " " +
        arguments + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::filesystem::path top_;
  std::filesystem::path folder_;
  int base_ = 0;
};

/// One installation: a registry of its own under `top` with `program`, and a CMail over it without
/// waits or compression.
inline std::unique_ptr<CMail> MakeMail(const std::filesystem::path& top, const MailProgramConfig& program) {
  auto registry = std::make_shared<Registry>(top / (program.name + ".db"));
  AddMailProgram(*registry, program);
  CMailEnvironment env;
  env.workFolder = top / (program.name + "-work");
  env.registry = registry;
  env.waits.afterDataMail = 0;
  env.waits.afterFailedTransfer = 0;
  auto mail = std::make_unique<CMail>(env);
  mail->SetSettings(
      std::make_shared<BasicHostSettings>(std::make_shared<BasicEmailSettings>(false, program.name)));
  mail->SetCompressDecodeData(false);
  return mail;
}

}  // namespace swmail::bench
