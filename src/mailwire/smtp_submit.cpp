// Submission over SMTP: one transaction, one envelope, the whole message or nothing.
//
// Once the server has taken the message (its final 2xx reply after the data), the message is sent: nothing
// after that (the sign-off) can turn it into a failure, so a caller never sends it twice.
#include <array>
#include <memory>
#include <vector>

#include "mailwire/mail_link.hpp"
#include "mailwire/remote_store.hpp"
#include "mailwire/smtp_wire.hpp"
#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail::mail {
namespace {

// The secrets a reply might echo: the password, and the forms AUTH sends it in.
class Secrets {
 public:
  Secrets(const std::string& user, const std::string& password)
      : plain_(SmtpBase64(std::string(1, '\0') + user + std::string(1, '\0') + password)),
        login_(SmtpBase64(password)),
        password_(password) {}
  ~Secrets() {
    for (std::string* secret : {&plain_, &login_})
      std::fill(secret->begin(), secret->end(), '\0');
  }
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  std::string Scrubbed(std::string text) const {
    for (const std::string* secret : {&plain_, &login_, &password_})
      text = Scrub(std::move(text), *secret);
    return text;
  }
  const std::string& plain() const noexcept { return plain_; }
  const std::string& login() const noexcept { return login_; }

 private:
  std::string plain_;
  std::string login_;
  const std::string& password_;
};

}  // namespace

// The connection and its state; kept between the messages of a submitter.
class SmtpSession {
 public:
  SmtpSession(const NetworkSettings& settings, const Credentials& credentials)
      : settings_(settings),
        credentials_(credentials),
        secrets_(credentials.user, credentials.password),
        link_(settings, settings.submit) {}

  ~SmtpSession() { SignOff(); }
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  // One transaction. A connection kept from an earlier message is used again; where it fails before the
  // server accepts the sender (it closed it, its idle timeout passed, it answers 421), a new connection is
  // made once and the message sent from the start. Nothing past the sender is ever sent twice.
  void Send(const std::string& from, const std::vector<std::string>& recipients, const std::string& message) {
    link_.StartOperation();
    refused_ = false;
    try {
      SmtpReply mail;
      if (!link_.IsOpen() || !Sender(from, mail)) {
        link_.Close();
        Connect();
        mail = Command("MAIL FROM:<" + from + ">");
      }
      Transaction(mail, recipients, message);
    } catch (...) {
      // A refusal leaves the connection in step, ready for the next message after RSET; anything else
      // (a cut, a timeout, a reply that is no SMTP) leaves it in doubt, and it goes.
      if (refused_ && link_.IsOpen())
        reset_ = true;
      else
        link_.Close();
      throw;
    }
  }

  // The sign-off is a courtesy: its answer is not awaited, and no failure of it counts.
  void SignOff() noexcept {
    if (!link_.IsOpen())
      return;
    try {
      link_.Write(SmtpCommand("QUIT"));
    } catch (const Error&) {
    }
    link_.Close();
  }

  // Signs on and off again, sending nothing.
  void SignOnOnly() {
    link_.StartOperation();
    Connect();
    SignOff();
  }

 private:
  // MAIL FROM on the kept connection (after RSET where the last transaction failed). False where the
  // connection is no longer good for it, and a new one is to be tried.
  bool Sender(const std::string& from, SmtpReply& mail) {
    try {
      if (link_.Pending() != 0)
        return false;  // the server spoke unasked: most likely its 421 before it closed
      if (reset_) {
        if (Command("RSET").code != 250)
          return false;
        reset_ = false;
      }
      mail = Command("MAIL FROM:<" + from + ">");
      return mail.code != 421;
    } catch (const Error&) {
      return false;
    }
  }

  void Connect() {
    reset_ = false;
    link_.Open();
    const SmtpReply greeting = Reply();
    if (greeting.code != 220)
      Refused(greeting.code / 100 == 5 ? kErrMailFailure : kErrMailNetworkFailure, "greeting us", greeting);
    SmtpReply hello = Hello();
    if (!settings_.submit.implicit_tls)
      hello = SecureInClear(hello);
    if (!credentials_.user.empty() && hello.Offers("AUTH"))
      LogIn(hello);
  }

  void Transaction(const SmtpReply& mail, const std::vector<std::string>& recipients,
                   const std::string& message) {
    if (mail.code / 100 != 2) {
      if (mail.code == 530)
        Refused(kErrMailLoginFailure, "sending", mail, "the server wants authentication");
      Refused(kErrMailFailure, "sending", mail, "the server refused the sender");
    }
    for (const std::string& recipient : recipients) {
      const SmtpReply rcpt = Command("RCPT TO:<" + recipient + ">");
      if (rcpt.code / 100 == 2)
        continue;
      if (rcpt.code / 100 == 5)
        Refused(kErrMailUnknownRecipient, "", rcpt, "the server refused a recipient");
      Refused(kErrMailFailure, "sending", rcpt,
              "the server cannot take mail for " + recipient + " now, nothing was sent; try again later");
    }
    const SmtpReply data = Command("DATA");
    if (data.code != 354)
      Refused(kErrMailFailure, "sending", data, "the server refused the message");
    link_.Write(SmtpData(message));
    const SmtpReply taken = Reply();
    if (taken.code / 100 != 2) {
      Refused(kErrMailFailure, "sending", taken,
              taken.code / 100 == 4 ? "the server did not take the message for now; try again later"
                                    : "the server refused the message");
    }
  }

  SmtpReply Reply() { return ReadSmtpReply(link_); }

  SmtpReply Command(const std::string& line) {
    link_.Write(SmtpCommand(line));
    return Reply();
  }

  SmtpReply Hello() {
    const SmtpReply hello = Command("EHLO localhost");
    if (hello.code != 250)
      Refused(kErrMailFailure, "greeting", hello, "the server refused EHLO");
    return hello;
  }

  // STARTTLS on a plain connection: plain text goes on only where the server offers no STARTTLS at all and
  // the settings allow it; a refused STARTTLS is an error, never a fallback.
  SmtpReply SecureInClear(const SmtpReply& hello) {
    if (!hello.Offers("STARTTLS")) {
      if (settings_.allow_plaintext)
        return hello;
      ThrowMailError(kErrMailNetworkFailure,
                     "no secure connection (" + link_.Name() + " offers no STARTTLS)");
    }
    const SmtpReply start = Command("STARTTLS");
    if (start.code != 220) {
      ThrowMailError(kErrMailNetworkFailure, "no secure connection (" + link_.Name() + " refused STARTTLS: " +
                                                 secrets_.Scrubbed(start.Text()) + ")");
    }
    if (link_.Pending() != 0)
      ThrowMailError(kErrMailNetworkFailure,
                     "no secure connection (" + link_.Name() + " sent data before TLS began)");
    link_.StartTls();
    return Hello();  // what was offered in clear is not to be trusted
  }

  void LogIn(const SmtpReply& hello) {
    const std::string mechanisms = [&] {
      for (std::size_t i = 1; i < hello.lines.size(); ++i) {
        const std::string upper = UpperAscii(hello.lines[i]);
        if (upper.rfind("AUTH", 0) == 0)
          return std::string(" ").append(upper, 4).append(" ");
      }
      return std::string(" PLAIN ");
    }();
    SmtpReply reply;
    if (mechanisms.find(" PLAIN ") != std::string::npos || mechanisms.find(" LOGIN ") == std::string::npos) {
      reply = Command("AUTH PLAIN " + secrets_.plain());
      if (reply.code == 334)
        reply = Command(secrets_.plain());
    } else {
      reply = Command("AUTH LOGIN");
      if (reply.code == 334)
        reply = Command(SmtpBase64(credentials_.user));
      if (reply.code == 334)
        reply = Command(secrets_.login());
    }
    if (reply.code == 235)
      return;
    if (reply.code / 100 == 5)
      Refused(kErrMailLoginFailure, "signing on", reply, "the server refused the user name or password");
    Refused(kErrMailFailure, "signing on", reply, "the server did not take the log-in now; try again later");
  }

  [[noreturn]] void Refused(std::int32_t number, const std::string& doing, const SmtpReply& reply,
                            const std::string& what = "the server refused the connection") {
    refused_ = true;
    std::string detail = doing.empty()
                             ? what + ": " + reply.Text()
                             : doing + " through " + link_.Name() + ": " + what + ": " + reply.Text();
    ThrowMailError(number, secrets_.Scrubbed(std::move(detail)));
  }

  const NetworkSettings& settings_;
  const Credentials& credentials_;
  Secrets secrets_;
  MailLink link_;
  bool reset_ = false;    // the last transaction failed: RSET before the next
  bool refused_ = false;  // the current failure is a server's refusal, the connection still in step
};

namespace {

struct Submission {
  std::string from;
  std::vector<std::string> recipients;
};

Submission Checked(const Credentials& credentials, const MailEnvelope& envelope) {
  Submission submission{PlainAddress(envelope.from), {}};
  ValidateMailAddress(submission.from);
  if (envelope.recipients.empty())
    ThrowMailError(kErrMailNoRecipients);
  for (const std::string& recipient : envelope.recipients) {
    submission.recipients.push_back(PlainAddress(recipient));
    ValidateMailAddress(submission.recipients.back());
  }
  CheckCredentials(credentials.user, credentials.password);
  return submission;
}

}  // namespace

SmtpSubmitter::SmtpSubmitter(const NetworkSettings& settings, const Credentials& credentials)
    : settings_(settings), credentials_(credentials) {}

SmtpSubmitter::~SmtpSubmitter() = default;

void SmtpSubmitter::Submit(const MailEnvelope& envelope, const std::string& message) {
  const Submission submission = Checked(credentials_, envelope);
  if (!session_)
    session_ = std::make_unique<SmtpSession>(settings_, credentials_);
  session_->Send(submission.from, submission.recipients, message);
}

void SmtpSubmitter::SignOff() noexcept {
  session_.reset();
}

void CheckSmtpSignOn(const NetworkSettings& settings, const Credentials& credentials) {
  CheckCredentials(credentials.user, credentials.password);
  SmtpSession(settings, credentials).SignOnOnly();
}

void SubmitBySmtp(const NetworkSettings& settings, const Credentials& credentials,
                  const MailEnvelope& envelope, const std::string& message) {
  SmtpSubmitter(settings, credentials).Submit(envelope, message);
}

}  // namespace swmail::mail
