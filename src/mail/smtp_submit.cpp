// Submission over SMTP: one transaction, one envelope, the whole message or nothing.
#include "mail/remote_store.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

// The server's reply that refused the transaction, or "" when the failure was not a refusal.
std::string Refusal(const CurlEasy& easy) {
  const std::string reply = easy.TellingReply();
  // Only replies of class 4 or 5 are refusals; a 250 left over from an earlier step gives "".
  if (reply.size() < 3 || (reply[0] != '4' && reply[0] != '5'))
    return {};
  return reply;
}

}  // namespace

void SubmitBySmtp(const NetworkSettings& settings, const Credentials& credentials,
                  const MailEnvelope& envelope, const std::string& message) {
  // Addresses are checked and the message converted before Perform, so an empty recipient list
  // fails without any traffic.
  const std::string from = PlainAddress(envelope.from);
  ValidateMailAddress(from);
  if (envelope.recipients.empty())
    ThrowMailError(kErrMailNoRecipients);
  CurlList recipients;
  for (const std::string& recipient : envelope.recipients) {
    const std::string plain = PlainAddress(recipient);
    ValidateMailAddress(plain);
    recipients.Append("<" + plain + ">");
  }
  const std::string wire = WithCrlfLineEnds(message);

  CurlEasy easy;
  ApplyConnection(easy, settings, settings.submit, credentials.user, credentials.password);
  easy.Set(CURLOPT_URL, settings.submit.Base().c_str());
  const std::string mail_from = "<" + from + ">";
  easy.Set(CURLOPT_MAIL_FROM, mail_from.c_str());
  // libcurl keeps the pointer to this list and does not copy it, so `recipients` must live until
  // Perform returns.
  easy.Set(CURLOPT_MAIL_RCPT, recipients.get());
  easy.CollectBody(64 * 1024);
  easy.UploadFrom(wire);
  const CURLcode code = easy.Perform();
  if (code == CURLE_OK)
    return;

  const std::string doing = "sending through " + settings.submit.Base();
  // The reply ends up in error descriptions, so it goes through Scrub with the password first.
  const std::string refusal = Scrub(Refusal(easy), credentials.password);
  // A denied login skips this block even when there is a reply, and is reported by
  // ThrowTransferFailure below.
  if (code != CURLE_LOGIN_DENIED && !refusal.empty()) {
    // Only a permanent refusal at the RCPT step counts as an unknown recipient: 550 does, while
    // 450 falls through to the general failure.
    if (easy.ErrorText().rfind("RCPT", 0) == 0 && refusal[0] == '5') {
      ThrowMailError(kErrMailUnknownRecipient, "the server refused a recipient: " + refusal);
    }
    if (refusal.rfind("530", 0) == 0) {
      ThrowMailError(kErrMailLoginFailure, doing + ": the server wants authentication: " + refusal);
    }
    ThrowMailError(kErrMailFailure, doing + ": the server refused the message: " + refusal);
  }
  ThrowTransferFailure(easy, code, doing, credentials.password);
}

}  // namespace swmail::mail
