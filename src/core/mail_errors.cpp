/*
 * Turns a mail error number into a text and throws it as an Error, using the general mail failure
 * text when the number is no mail error or has none of its own.
 */
#include "swmail/mail_errors.hpp"

#include "swmail/error.hpp"

namespace swmail {

std::string_view MailErrorText(std::int32_t number) noexcept {
  return IsMailErrorNumber(number) && !ErrorText(number).empty() ? ErrorText(number)
                                                                 : ErrorText(kErrMailFailure);
}

void ThrowMailError(std::int32_t number, std::string_view detail, const char* source) {
  std::string description(MailErrorText(number));
  if (!detail.empty() && number != kErrMailNotSupported) {
    description += ": ";
    description += detail;
  }
  throw Error(number, source, std::move(description));
}

}  // namespace swmail
