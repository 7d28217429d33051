// SWMail: the library's error type.
//
// Inside the library a failure is an `Error` thrown as an exception. It carries the three parts that every
// failure has in this system: a number, a source and a description. The nearest trap (a public method or a
// notification handler) catches it and reports the description to the host through an event.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "swmail/export.hpp"

namespace swmail {

/// The library's error numbers. Each has one standard text (`ErrorText`), listed here after the number.
enum ErrorNumber : std::int32_t {
  /// "Invalid procedure call or argument"
  kErrInvalidArgument = 5,
  /// "Overflow": a value does not fit its type
  kErrOverflow = 6,
  /// "Subscript out of range"
  kErrSubscriptRange = 9,
  /// "Type mismatch": a value of the wrong kind
  kErrTypeMismatch = 13,
  /// "Path/File access error": a folder or file of the library cannot be created or used
  kErrPathAccess = 75,
  /// "Object variable or With block variable not set": the use of an object that is not there
  kErrObjectNotSet = 91,
  /// "ActiveX component can't create object": an engine could not be made
  kErrCannotCreateObject = 429,
  /// "Compression failed": a compression run failed; source "CSWCompress"
  kErrCompress = 8000,
  /// "Transmission error": connect notification outside the listening state; source "CSyncServer"
  kErrTransmission = 8007,
  /// "HandShake failure": the peer's identity checksum did not match; source "CSyncClient"
  kErrHandshake = 8008,
  /// "Unrecognized data received": a frame the receiver does not accept in its state
  kErrUnrecognized = 8010,
  /// "Timed out": a wait ran past its deadline
  kErrTimeout = 8020,
  /// "Registry failure": the registry database cannot be opened, read or written
  kErrRegistry = 8030,
};

/// Error numbers of the mail controls' family (32001 and up). The session and message controls raise them
/// with their own name as the source; see mail_errors.hpp.
enum MailErrorNumber : std::int32_t {
  /// "Unspecified failure has occurred": the mail store failed (I/O error, out of memory).
  kErrMailFailure = 32001,
  /// "Login has failed": sign-on refused (unknown backend, missing setting, no post office, no mailbox for
  /// the program's own address, a failure of the backend factory).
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
  /// while a read message is selected.
  kErrMailReadOnlyMessage = 32013,
  /// "Network failure": a network backend lost its server or could not reach it.
  kErrMailNetworkFailure = 32014,
  /// "Not supported": an operation that was cancelled, or that this mail layer does not offer (a dialog, an
  /// attachment type other than 0, `Delete` of anything but the message). The description is always exactly
  /// this text.
  kErrMailNotSupported = 32026,
};

/// The standard text of `number` (one of the numbers above); "" for a number the library does not raise.
SWMAIL_API std::string_view ErrorText(std::int32_t number) noexcept;

/// The source that raises `number` when one part of the library alone raises it ("CSWCompress" for 8000,
/// "SWMail.Mail" for the mail family ...), else "SWMail".
SWMAIL_API const char* ErrorSource(std::int32_t number) noexcept;

/// Throws `number` with its standard text as the description, followed by ": " and `detail` when `detail`
/// is not empty; the source is `source`, or the number's own (`ErrorSource`) when it is null.
[[noreturn]] SWMAIL_API void ThrowError(std::int32_t number, std::string_view detail = {},
                                        const char* source = nullptr);

/// A failure with number, source and description.
class SWMAIL_API Error : public std::runtime_error {
 public:
  Error(std::int32_t number, std::string source, std::string description)
      : std::runtime_error(description),
        number_(number),
        source_(std::move(source)),
        description_(std::move(description)) {}

  std::int32_t Number() const noexcept { return number_; }
  const std::string& Source() const noexcept { return source_; }
  const std::string& Description() const noexcept { return description_; }

 private:
  std::int32_t number_;
  std::string source_;
  std::string description_;
};

/// Source name used for errors raised by the library's own modules.
inline constexpr const char* kLibrarySource = "SWMail";

/// Throws the invalid-argument error (number 5) with `description`, or its standard text when that is empty.
[[noreturn]] SWMAIL_API void ThrowInvalidArgument(const std::string& description = {});

/// Throws the overflow error (number 6) with `description`, or its standard text when that is empty.
[[noreturn]] SWMAIL_API void ThrowOverflow(const std::string& description = {});

/// Throws the subscript error (number 9) with `description`, or its standard text when that is empty.
[[noreturn]] SWMAIL_API void ThrowSubscriptOutOfRange(const std::string& description = {});

/// The number, source and description of any exception caught by a trap: an `Error` as it is; anything
/// else as error 5 with the description of `DescribeException`.
struct SWMAIL_API CaughtError {
  std::int32_t number;
  std::string source;
  std::string description;
};
SWMAIL_API CaughtError DescribeCaught(std::exception_ptr error);

/// The description to report for any exception caught by a trap: an `Error`'s description, a standard
/// exception's `what()`, or a fixed text for anything else.
SWMAIL_API std::string DescribeException(std::exception_ptr error);

}  // namespace swmail
