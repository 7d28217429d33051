// The settings of a network e-mail program and the password behind them. See swmail/network_backend.hpp for
// the values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "swmail/mail_program.hpp"

namespace swmail::mail {

/// A server named by a URL of the settings.
struct ServerUrl {
  /// "imap", "imaps", "pop3", "pop3s", "smtp" or "smtps".
  std::string scheme;
  /// The host as written in a URL (an IPv6 address in brackets).
  std::string host;
  /// The port, "" for the scheme's own.
  std::string port;
  /// TLS from the first byte (imaps, pop3s, smtps) rather than by STARTTLS.
  bool implicit_tls = false;
  /// "scheme://host[:port]".
  std::string Base() const;
};

struct NetworkSettings {
  std::string program;
  bool imap = true;  // else POP3
  ServerUrl store;
  /// The IMAP mailbox named by the URL path (decoded), "INBOX" by default.
  std::string mailbox;
  ServerUrl submit;
  std::string user;
  std::string address;
  std::string ca_file;
  std::string password_file;
  std::string password_env;
  bool allow_plaintext = false;
  long connect_timeout_s = 15;
  long idle_timeout_s = 60;
  long operation_timeout_s = 600;
  std::uint64_t maxMessageBytes = 64ull * 1024 * 1024;
  std::size_t maxHeaderBytes = 256 * 1024;
  /// Where connections come from: empty for TCP to the URL's host and port. Tests and fuzzing put a peer of
  /// their own here: each call returns a connected stream socket that the link then owns, or -1.
  std::function<int(const ServerUrl&)> dial;
};

/// Reads and checks the values of `config` (backend "imap" or "pop3"). Error 32002 names the bad value; a
/// URL is never repeated in the text, since a badly written one might hold a password.
NetworkSettings ReadNetworkSettings(const MailProgramConfig& config);

/// The password to sign on with: `given` when not empty, else the first line of "PasswordFile" (which must
/// belong to this user and grant nothing to group or others), else the variable "PasswordEnv". Error 32002
/// when none of them gives one.
std::string ResolvePassword(const NetworkSettings& settings, const std::string& given);

/// `text` with every occurrence of `secret` (when not empty) replaced by "***".
std::string Scrub(std::string text, std::string_view secret);

}  // namespace swmail::mail
