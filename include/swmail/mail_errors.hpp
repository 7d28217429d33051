// SWMail: the error numbers of the mail controls.
//
// Every failure of the session control (`MAPISession`) and of the message control (`MAPIMessages`) is an
// `Error` with one of the numbers below, the control's name as its source ("MAPISession" or "MAPIMessages")
// and a description that starts with the fixed text of its number, followed by ": " and the detail where
// there is one. The only exception is 32026, whose description is always exactly "Not supported", so that
// callers can recognise it by its text as well as by its number.
//
// The numbers are declared with the library's other numbers in error.hpp, each with its fixed text and
// when it is raised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "swmail/error.hpp"
#include "swmail/export.hpp"

namespace swmail {

/// Source of the session control's errors.
inline constexpr const char* kMailSessionSource = "MAPISession";
/// Source of the message control's errors.
inline constexpr const char* kMailMessagesSource = "MAPIMessages";
/// Source of errors raised by a backend outside the controls (the controls replace it by their own name).
inline constexpr const char* kMailBackendSource = "SWMail.Mail";

/// The fixed text of a mail error number ("Unspecified failure has occurred" for a number not in the table).
SWMAIL_API std::string_view MailErrorText(std::int32_t number) noexcept;

/// Throws the mail error `number`: the fixed text, then ": " and `detail` when `detail` is not empty (never
/// for 32026, whose description is the fixed text alone).
[[noreturn]] SWMAIL_API void ThrowMailError(std::int32_t number, std::string_view detail = {},
                                            const char* source = kMailBackendSource);

/// True for a number of the mail controls' family (32001 to 32099).
constexpr bool IsMailErrorNumber(std::int32_t number) noexcept {
  return number >= 32001 && number <= 32099;
}

}  // namespace swmail
