// SWMail: the error numbers of the mail controls.
//
// Every failure of the session control (`MAPISession`) and of the message control (`MAPIMessages`) is an
// `Error` with one of the numbers below, the control's name as its source ("MAPISession" or "MAPIMessages")
// and a description that starts with the fixed text of its number, followed by ": " and the detail where
// there is one. The only exception is 32026, whose description is always exactly "Not supported", so that
// callers can recognise it by its text as well as by its number.
//
// Each number below is documented with its fixed text and when it is raised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "swmail/export.hpp"

namespace swmail {

enum MailErrorNumber : std::int32_t {
  /// "Unspecified failure has occurred": the mail store failed (I/O error, out of memory).
  kErrMailFailure = 32001,
  /// "Login has failed": sign-on refused (unknown backend, missing setting, no post office, no mailbox for
  /// the
  /// program's own address, a failure of the backend factory).
  kErrMailLoginFailure = 32002,
  /// "No valid session": an operation needs a session and the control has none, or its `SessionID` names no
  /// open session; `SignOff` without a session.
  kErrMailNoSession = 32003,
  /// "Valid session ID already exists": `SignOn` on a control that is signed on.
  kErrMailSessionExists = 32004,
  /// "Invalid index": `MsgIndex`, `AttachmentIndex` or `RecipIndex` out of range.
  kErrMailInvalidIndex = 32005,
  /// "Invalid message": a stored message is not a readable MIME message, is too large, or has left the store.
  kErrMailInvalidMessage = 32006,
  /// "Attachment not found": a file to attach cannot be opened or read.
  kErrMailAttachmentNotFound = 32007,
  /// "Attachment write failure": the bytes of a read attachment cannot be written into the work folder.
  kErrMailAttachmentWriteFailure = 32008,
  /// "Unknown recipient": `ResolveName` or `Send` for an address that no mailbox answers to.
  kErrMailUnknownRecipient = 32009,
  /// "Invalid recipient address": not one plain mail address (no '@', path separators, "..", control
  /// characters ...).
  kErrMailInvalidAddress = 32010,
  /// "Invalid recipient type": `RecipType` other than 1 (to), 2 (copy), 3 (blind copy).
  kErrMailBadRecipType = 32011,
  /// "No recipients": `Send` of a message without recipients.
  kErrMailNoRecipients = 32012,
  /// "Action not valid for a read message": a composing property set, or `ResolveName` or `Send` called,
  /// while
  /// a read message is selected.
  kErrMailReadOnlyMessage = 32013,
  /// "Network failure": a network backend lost its server or could not reach it.
  kErrMailNetworkFailure = 32014,
  /// "Not supported": an operation that was cancelled, or that this mail layer does not offer (a dialog, an
  /// attachment type other than 0, `Delete` of anything but the message). The description is always exactly
  /// this text.
  kErrMailNotSupported = 32026,
};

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
