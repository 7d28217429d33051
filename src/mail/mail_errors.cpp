/*
 * Turns a mail error number into its fixed text and throws it as an `Error`, with the caller's
 * detail put after that text.
 */
#include "swmail/mail_errors.hpp"

#include "swmail/error.hpp"

namespace swmail {

// The views point at string literals, so a caller may keep them without copying.
std::string_view MailErrorText(std::int32_t number) noexcept {
  switch (number) {
    case kErrMailLoginFailure:
      return "Login has failed";
    case kErrMailNoSession:
      return "No valid session";
    case kErrMailSessionExists:
      return "Valid session ID already exists";
    case kErrMailInvalidIndex:
      return "Invalid index";
    case kErrMailInvalidMessage:
      return "Invalid message";
    case kErrMailAttachmentNotFound:
      return "Attachment not found";
    case kErrMailAttachmentWriteFailure:
      return "Attachment write failure";
    case kErrMailUnknownRecipient:
      return "Unknown recipient";
    case kErrMailInvalidAddress:
      return "Invalid recipient address";
    case kErrMailBadRecipType:
      return "Invalid recipient type";
    case kErrMailNoRecipients:
      return "No recipients";
    case kErrMailReadOnlyMessage:
      return "Action not valid for a read message";
    case kErrMailNetworkFailure:
      return "Network failure";
    case kErrMailNotSupported:
      return "Not supported";
    // A number without a case of its own still gets a text, so callers need not check it first.
    default:
      return "Unspecified failure has occurred";
  }
}

void ThrowMailError(std::int32_t number, std::string_view detail, const char* source) {
  std::string description(MailErrorText(number));
  // kErrMailNotSupported keeps its bare text whatever the detail. With kErrMailInvalidIndex, the
  // detail "7" gives "Invalid index: 7".
  if (!detail.empty() && number != kErrMailNotSupported) {
    description += ": ";
    description += detail;
  }
  throw Error(number, source, std::move(description));
}

}  // namespace swmail
