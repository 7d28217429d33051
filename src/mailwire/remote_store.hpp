// The stores and the submission of the network mail backend: IMAP or POP3 for the mailbox, SMTP for sending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailwire/mail_link.hpp"
#include "mailwire/network_settings.hpp"
#include "swmail/mail_backend.hpp"

namespace swmail::mail {

/// The most messages one listing takes. A mailbox that says it holds more (an IMAP EXISTS, a POP3 STAT) is
/// an error of the listing, never a reason to hold more; a listing of 100,000 messages is complete.
inline constexpr std::uint32_t kMaxListedMessages = 1000000;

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
  /// The messages in the order received: their identities and, where the store read them ahead, the
  /// header lines the controls use (Subject and Date).
  virtual std::vector<MailboxEntry> List() = 0;
  /// The header block of message `id`, or its whole text when `whole`.
  virtual std::string Fetch(const std::string& id, bool whole) = 0;
  /// Removes message `id`; a message that is gone already counts as removed.
  virtual void Delete(const std::string& id) = 0;
  /// Removes the messages `ids` as `MailBackend::DeleteMessages` describes it; by default one by one, each
  /// tried even when one before it failed, the first failure thrown at the end.
  virtual void DeleteAll(const std::vector<std::string>& ids);
  /// Claims, as `MailBackend` describes them; a store that cannot claim has none of them.
  virtual bool CanClaim() const { return false; }
  virtual bool Claim(const std::string& id, const std::string& holder, const MailClaim& listed) {
    (void)id, (void)holder, (void)listed;
    return false;
  }
  virtual void Release(const std::string& id, const std::string& holder) { (void)id, (void)holder; }
};

std::unique_ptr<RemoteStore> MakeImapStore(const NetworkSettings& settings, const Credentials& credentials);
std::unique_ptr<RemoteStore> MakePop3Store(const NetworkSettings& settings, const Credentials& credentials);

/// The header block at the start of `text`: up to and including the first empty line; all of it when there
/// is none.
std::string HeaderBlock(const std::string& text);

/// A server's text as it may be shown: control characters and bytes above 0x7e as "\xNN", at most
/// `limit` bytes of it kept.
std::string Printed(std::string_view text, std::size_t limit = 400);

/// Refuses (error 32002) a user name or password with a control character in it: it would end the
/// protocol line it travels in and start another command.
void CheckCredentials(const std::string& user, const std::string& password);

/// Connects to the submission server, secures the connection and signs on as the real submission does,
/// then signs off, sending nothing. A refusal is a mail error with the server's reply (32002 for the log-in).
void CheckSmtpSignOn(const NetworkSettings& settings, const Credentials& credentials);

/// Sends `message` (LF line ends) in one SMTP transaction to every recipient of `envelope`. A recipient the
/// server refuses is 32009 and nothing is sent; another refusal 32001 (32002 for authentication), with the
/// server's reply in the description.
void SubmitBySmtp(const NetworkSettings& settings, const Credentials& credentials,
                  const MailEnvelope& envelope, const std::string& message);

class SmtpSession;

/// Submission of a mail session's messages, as SubmitBySmtp sends one, through one SMTP connection kept
/// between them (one log-in for all). Where the kept connection turns out to be gone before the server
/// accepted the sender (closed, timed out, 421), it is made again once; a failure after that is reported,
/// never retried, so no message goes twice. `settings` and `credentials` must outlive the object.
class SmtpSubmitter {
 public:
  SmtpSubmitter(const NetworkSettings& settings, const Credentials& credentials);
  ~SmtpSubmitter();  // signs off
  SmtpSubmitter(const SmtpSubmitter&) = delete;
  SmtpSubmitter& operator=(const SmtpSubmitter&) = delete;

  void Submit(const MailEnvelope& envelope, const std::string& message);
  /// Sends QUIT (its answer not awaited) and closes the connection; the next Submit makes a new one.
  void SignOff() noexcept;

 private:
  const NetworkSettings& settings_;
  const Credentials& credentials_;
  std::unique_ptr<SmtpSession> session_;
};

}  // namespace swmail::mail
