// SWMail: the library's error type.
//
// Inside the library a failure is an `Error` thrown as an exception. It carries the three parts that every
// failure has in this system: a number, a source and a description. The nearest trap (a public method or a
// notification handler) catches it and reports the description to the host through an event.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "swmail/export.hpp"

namespace swmail {

/// Error numbers used by the library itself. Numbers of the mail controls' family start at 32001.
enum ErrorNumber : std::int32_t {
  kErrInvalidArgument = 5,  ///< invalid procedure call or argument
  kErrOverflow = 6,         ///< a value does not fit its type
  kErrSubscriptRange = 9,   ///< subscript out of range
  kErrTypeMismatch = 13,    ///< a value of the wrong kind ("Type mismatch")
  kErrObjectNotSet = 91,    ///< the use of an object that is not there ("Object variable not set")
  kErrCompress = 8000,      ///< a compression run failed; source "CSWCompress"
  kErrTransmission = 8007,  ///< connect notification outside the listening state; source "CSyncServer"
  kErrHandshake = 8008,     ///< the peer's identity checksum did not match; source "CSyncClient"
  kErrUnrecognized = 8010,  ///< a frame the receiver does not accept in its state
  kErrTimeout = 8020,       ///< a wait ran past its deadline
};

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

/// Throws the standard invalid-argument error (number 5).
[[noreturn]] SWMAIL_API void ThrowInvalidArgument(
    const std::string& description = "Invalid procedure call or argument");

/// Throws the standard overflow error (number 6).
[[noreturn]] SWMAIL_API void ThrowOverflow(const std::string& description = "Overflow");

/// Throws the standard subscript error (number 9).
[[noreturn]] SWMAIL_API void ThrowSubscriptOutOfRange(
    const std::string& description = "Subscript out of range");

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
