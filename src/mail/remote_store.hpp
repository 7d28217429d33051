// The stores and the submission of the network mail backend: IMAP or POP3 for the mailbox, SMTP for sending.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/curl_easy.hpp"
#include "mail/network_settings.hpp"
#include "swmail/mail_backend.hpp"

namespace swmail::mail {

/// The user name and password of an open session; the password is wiped when it ends.
struct Credentials {
  std::string user;
  std::string password;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() { Wipe(); }
  void Wipe() noexcept;
};

/// A mailbox on a server, read and changed through one connection that is kept between calls. Every
/// failure is a mail error (see swmail/network_backend.hpp).
class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  /// Connects and logs in; also checks that the mailbox can be opened.
  virtual void SignOn() = 0;
  /// The identities of the messages, in the order received.
  virtual std::vector<std::string> List() = 0;
  /// The header block of message `id`, or its whole text when `whole`.
  virtual std::string Fetch(const std::string& id, bool whole) = 0;
  /// Removes message `id`; a message that is gone already counts as removed.
  virtual void Delete(const std::string& id) = 0;
};

/// The connection of a store: runs one transfer at a time on the kept handle. A transfer whose reused
/// connection turns out to be dead is run once more on a fresh one. The connection ends (with the protocol's
/// log-out) when this object does.
class StoreConnection {
 public:
  StoreConnection(const NetworkSettings& settings, const Credentials& credentials)
      : settings_(settings), credentials_(credentials) {}

  /// Resets the handle, sets up the connection to the store and `url`, lets `prepare` add its options and
  /// runs the transfer, collecting at most `limit` bytes.
  CURLcode Run(const std::string& url, std::size_t limit, const std::function<void(CurlEasy&)>& prepare);
  /// `Run` of the command `request`; any failure throws (see `ThrowTransferFailure`), a server's NO or BAD
  /// (or -ERR) as 32001 naming `doing`. Returns what the server sent back.
  std::string Command(const std::string& url, const std::string& request, const std::string& doing,
                      bool nobody = false);
  [[noreturn]] void Fail(CURLcode code, const std::string& doing) const;
  CurlEasy& easy() noexcept { return easy_; }
  const NetworkSettings& settings() const noexcept { return settings_; }

 private:
  const NetworkSettings& settings_;
  const Credentials& credentials_;
  CurlEasy easy_;
};

std::unique_ptr<RemoteStore> MakeImapStore(const NetworkSettings& settings, const Credentials& credentials);
std::unique_ptr<RemoteStore> MakePop3Store(const NetworkSettings& settings, const Credentials& credentials);

/// The header block at the start of `text`: up to and including the first empty line; all of it when there
/// is none.
std::string HeaderBlock(const std::string& text);

/// The lines of a server's reply, line ends (LF or CRLF) taken off.
std::vector<std::string> ReplyLines(const std::string& reply);

/// `message` with every line end (LF, CR or CRLF) made CRLF, as SMTP wants it.
std::string WithCrlfLineEnds(const std::string& message);

/// Sends `message` (LF line ends) in one SMTP transaction to every recipient of `envelope`. A recipient the
/// server refuses is 32009 and nothing is sent; another refusal 32001 (32002 for authentication), with the
/// server's reply in the description.
void SubmitBySmtp(const NetworkSettings& settings, const Credentials& credentials,
                  const MailEnvelope& envelope, const std::string& message);

}  // namespace swmail::mail
