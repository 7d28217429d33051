/*
 * Turns the string settings of one mail program into a checked NetworkSettings, and finds the
 * password that goes with it. ReadNetworkSettings fills the struct from top to bottom and stops at
 * the first bad value, because Refuse throws. The URL settings go through ParseUrl, which takes
 * them apart with libcurl's URL parser. ResolvePassword works later from the finished struct, so
 * password files and variables are not touched while settings are read. Scrub stands apart and
 * masks a secret in text meant for display.
 */
#include "mailwire/network_settings.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "swmail/error.hpp"
#include "swmail/internal/posix_file.hpp"
#include "swmail/mail_backend.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail::mail {
namespace {

constexpr std::size_t kMaxPasswordFileBytes = 4096;

// Does not return, so callers carry on below a check as if the value were good. It reads
// settings.program, which therefore has to be filled before the first check.
[[noreturn]] void Refuse(const NetworkSettings& settings, const std::string& why) {
  ThrowMailError(kErrMailLoginFailure, "the e-mail program \"" + settings.program + "\" " + why);
}

// An empty value counts as a missing one.
std::string Required(const MailProgramConfig& config, const NetworkSettings& settings, const char* name) {
  std::string value = config.Value(name);
  if (value.empty())
    Refuse(settings, std::string("has no \"") + name + "\" setting");
  return value;
}

// An absent setting gives `fallback` unchecked; a written one must be plain digits, so signs,
// blanks and units are refused.
long Seconds(const MailProgramConfig& config, const NetworkSettings& settings, const char* name,
             long fallback) {
  const std::string text = config.Value(name);
  if (text.empty())
    return fallback;
  long value = 0;
  for (char c : text) {
    // Testing the value before it grows keeps it at 864009 or less, so no length of digits can
    // overflow. "864000" passes the loop and is refused by the range check below; "8640000" is
    // refused here, at its last digit.
    if (c < '0' || c > '9' || value > 86400) {
      Refuse(settings, std::string("has a \"") + name + "\" setting that is not a number of seconds");
    }
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 86400) {
    Refuse(settings, std::string("has a \"") + name + "\" setting outside 1 to 86400 seconds");
  }
  return value;
}

// Handles and strings handed out by libcurl must go back to its own release functions; these
// deleters let unique_ptr do that on every path, including when Refuse throws.
struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};

// One part of a parsed URL, "" when it has none.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  // A part that cannot be fetched looks the same to the caller as one that is absent.
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr)
    return {};
  // The returned string is a copy made before `owned` frees libcurl's buffer.
  const std::unique_ptr<char, TextFree> owned(raw);
  return raw;
}

// Parses the URL setting `name`; `path` receives its path ("" or "/" for none).
ServerUrl ParseUrl(const NetworkSettings& settings, const std::string& text, const char* name,
                   std::initializer_list<const char*> schemes, std::string& path) {
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url)
    throw std::bad_alloc();
  const std::string what = std::string("\"") + name + "\" setting";
  // The flag makes the parser accept schemes that the installed libcurl was not built with; the
  // list in `schemes` decides instead.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    Refuse(settings, "has a " + what + " that is not a URL");
  }
  ServerUrl server;
  server.scheme = LowerAscii(UrlPart(url.get(), CURLUPART_SCHEME));
  bool known = false;
  for (const char* scheme : schemes)
    known = known || server.scheme == scheme;
  if (!known) {
    std::string list;
    for (const char* scheme : schemes)
      list += std::string(list.empty() ? "" : ", ") + scheme + "://";
    Refuse(settings, "has a " + what + " that does not start with " + list);
  }
  // The refusal names the setting but does not quote its text, which holds the credentials at this
  // point.
  if (!UrlPart(url.get(), CURLUPART_USER).empty() || !UrlPart(url.get(), CURLUPART_PASSWORD).empty() ||
      !UrlPart(url.get(), CURLUPART_OPTIONS).empty()) {
    Refuse(settings,
           "has a " + what + " with a user name or password in it; use \"User\" and \"PasswordFile\"");
  }
  if (!UrlPart(url.get(), CURLUPART_QUERY).empty() || !UrlPart(url.get(), CURLUPART_FRAGMENT).empty()) {
    Refuse(settings, "has a " + what + " with a query or fragment");
  }
  server.host = UrlPart(url.get(), CURLUPART_HOST);
  if (server.host.empty())
    Refuse(settings, "has a " + what + " without a host");
  server.port = UrlPart(url.get(), CURLUPART_PORT);
  // Works only because the scheme was matched against the list above: imaps, pop3s and smtps end
  // in "s", while imap, pop3 and smtp do not. The match also rules out an empty scheme, on which
  // back() would be undefined.
  server.implicit_tls = server.scheme.back() == 's';
  path = UrlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
  return server;
}

// Only "localhost" and literal loopback addresses count: a name like 127.0.0.1.example.test is another
// machine.
bool IsLoopbackHost(const std::string& host) {
  const std::string lower = LowerAscii(host);
  if (lower == "localhost" || lower == "[::1]")
    return true;
  in_addr address{};
  return ::inet_pton(AF_INET, lower.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

std::string ServerUrl::Base() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

NetworkSettings ReadNetworkSettings(const MailProgramConfig& config) {
  NetworkSettings settings;
  settings.program = config.name;
  const std::string backend = LowerAscii(config.backend);
  if (backend != "imap" && backend != "pop3")
    Refuse(settings, "is not served by the network backend");
  settings.imap = backend == "imap";

  std::string path;
  const std::string store_url = Required(config, settings, "StoreUrl");
  if (settings.imap) {
    settings.store = ParseUrl(settings, store_url, "StoreUrl", {"imap", "imaps"}, path);
    // Drops the leading slash: "/Sent%20Items" arrives decoded as "/Sent Items" and gives "Sent
    // Items", while "/" alone gives "INBOX".
    settings.mailbox = path.size() > 1 ? path.substr(1) : "INBOX";
    for (char c : settings.mailbox) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        Refuse(settings, "has a \"StoreUrl\" setting whose mailbox name holds a control character");
      }
    }
  } else {
    settings.store = ParseUrl(settings, store_url, "StoreUrl", {"pop3", "pop3s"}, path);
    if (path.size() > 1)
      Refuse(settings, "has a \"StoreUrl\" setting with a path; POP3 has one mailbox");
  }
  settings.submit =
      ParseUrl(settings, Required(config, settings, "SubmitUrl"), "SubmitUrl", {"smtp", "smtps"}, path);
  if (path.size() > 1)
    Refuse(settings, "has a \"SubmitUrl\" setting with a path");

  // May stay empty, unlike the address below.
  settings.user = config.Value("User");
  for (char c : settings.user) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // there and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      Refuse(settings, "has a \"User\" setting with a control character in it");
  }
  settings.address = PlainAddress(Required(config, settings, "Address"));
  try {
    ValidateMailAddress(settings.address);
  } catch (const Error& e) {
    // Rethrown through Refuse so that a bad address names the program and carries the same error
    // number as the other bad settings.
    Refuse(settings, "has an \"Address\" setting that is not a mail address (" + e.Description() + ")");
  }
  settings.ca_file = config.Value("CaFile");
  settings.password_file = config.Value("PasswordFile");
  settings.password_env = config.Value("PasswordEnv");
  const std::string plaintext = config.Value("AllowPlaintext");
  if (!plaintext.empty() && plaintext != "0" && plaintext != "1") {
    Refuse(settings, "has an \"AllowPlaintext\" setting other than 0 or 1");
  }
  settings.allow_plaintext = plaintext == "1";
  if (settings.allow_plaintext) {
    for (const ServerUrl* server : {&settings.store, &settings.submit}) {
      // Implicit TLS has no clear phase, so such a server may be remote even with this setting on:
      // "imaps" to another machine passes, "imap" to it is refused.
      if (!server->implicit_tls && !IsLoopbackHost(server->host)) {
        Refuse(settings, "allows connections without TLS to " + server->host +
                             ", which is not this machine; \"AllowPlaintext\" is for loopback servers only");
      }
    }
  }
  // The field's default is passed in as its own fallback, so an absent setting leaves it
  // unchanged.
  settings.connect_timeout_s = Seconds(config, settings, "ConnectTimeout", settings.connect_timeout_s);
  settings.idle_timeout_s = Seconds(config, settings, "IdleTimeout", settings.idle_timeout_s);
  settings.operation_timeout_s = Seconds(config, settings, "OperationTimeout", settings.operation_timeout_s);
  return settings;
}

// The first source that is configured decides. A password file that fails a check is an error and
// does not lead on to the environment variable.
std::string ResolvePassword(const NetworkSettings& settings, const std::string& given) {
  if (!given.empty())
    return given;
  if (!settings.password_file.empty()) {
    const std::string& file = settings.password_file;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      // Saved at once, since building the message may change errno.
      const int error = errno;
      Refuse(settings,
             "cannot read its password file " + file + ": " + std::generic_category().message(error));
    }
    struct stat info {};
    std::string password;
    std::string problem;
    // Examines the open descriptor rather than the path, so the checks apply to the very file that
    // is read even if the name is pointed elsewhere meanwhile. Problems are collected instead of
    // thrown, so that the descriptor is closed first.
    if (::fstat(fd, &info) != 0) {
      problem = "cannot be examined";
    } else if (!S_ISREG(info.st_mode)) {
      problem = "is not a regular file";
    } else if (info.st_uid != ::geteuid()) {
      // The owner must be the effective user, the one whose rights opened the file.
      problem = "does not belong to this user";
    } else if ((info.st_mode & 077) != 0) {
      // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0.
      problem = "can be read or changed by others than its owner (it must have mode 0600 or 0400)";
    } else if (info.st_size > static_cast<off_t>(kMaxPasswordFileBytes)) {
      problem = "is too large";
    } else {
      char buffer[kMaxPasswordFileBytes];
      std::size_t got = 0;
      if (posix::ReadFull(fd, buffer, got) != 0)
        problem = "cannot be read";
      password.assign(buffer, got);
      std::fill(std::begin(buffer), std::end(buffer), '\0');
    }
    ::close(fd);
    // Stops at CR as well as LF, so "secret\r\n" gives "secret". Blanks are kept as part of the
    // password, and a file that starts with a line end counts as holding none.
    const auto end = password.find_first_of("\r\n");
    if (end != std::string::npos) {
      std::fill(password.begin() + static_cast<std::ptrdiff_t>(end), password.end(), '\0');
      password.resize(end);
    }
    if (problem.empty() && password.empty())
      problem = "holds no password";
    if (!problem.empty()) {
      std::fill(password.begin(), password.end(), '\0');
      Refuse(settings, "has a password file " + file + " that " + problem);
    }
    return password;
  }
  if (!settings.password_env.empty()) {
    const char* value = std::getenv(settings.password_env.c_str());
    // A variable set to nothing is treated like one that is not set.
    if (value == nullptr || *value == '\0') {
      Refuse(settings, "takes its password from the environment variable " + settings.password_env +
                           ", which is not set");
    }
    return value;
  }
  Refuse(settings, "has neither a \"PasswordFile\" nor a \"PasswordEnv\" setting, and no password was given");
}

std::string Scrub(std::string text, std::string_view secret) {
  if (secret.empty())
    return text;
  // Searching resumes after the three asterisks just written; otherwise a secret of "*" would be
  // found in its own replacement without end. With secret "ab", "abab" becomes "***ab", the search
  // goes on at 3, and the result is "******".
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace swmail::mail
