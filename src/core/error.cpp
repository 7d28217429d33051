/*
 * Turns error numbers into texts, sources and exceptions, and caught exceptions back into plain
 * descriptions. The throwing functions take their standard wording from one constant table, which
 * Find searches. The describing functions work the other way, rethrowing a stored exception to
 * learn its type. Nothing here changes shared state.
 */
#include "swmail/error.hpp"

#include <new>

namespace swmail {
namespace {

struct ErrorEntry {
  std::int32_t number;
  const char* source;
  std::string_view text;
};

// Every number the library raises, with its source (when one part alone raises it) and its standard text.
constexpr ErrorEntry kErrors[] = {
    {kErrInvalidArgument, kLibrarySource, "Invalid procedure call or argument"},
    {kErrOverflow, kLibrarySource, "Overflow"},
    {kErrSubscriptRange, kLibrarySource, "Subscript out of range"},
    {kErrTypeMismatch, kLibrarySource, "Type mismatch"},
    {kErrPathAccess, kLibrarySource, "Path/File access error"},
    {kErrObjectNotSet, kLibrarySource, "Object variable or With block variable not set"},
    {kErrCannotCreateObject, kLibrarySource, "Cannot create object"},
    {kErrCompress, "CSWCompress", "Compression failed"},
    {kErrTransmission, "CSyncServer", "Transmission error"},
    {kErrHandshake, "CSyncClient", "HandShake failure"},
    {kErrUnrecognized, kLibrarySource, "Unrecognized data received"},
    {kErrTimeout, kLibrarySource, "Timed out"},
    {kErrRegistry, "Registry", "Registry failure"},
    {kErrMailFailure, "SWMail.Mail", "Unspecified failure has occurred"},
    {kErrMailLoginFailure, "SWMail.Mail", "Login has failed"},
    {kErrMailNoSession, "SWMail.Mail", "No valid session"},
    {kErrMailSessionExists, "SWMail.Mail", "Valid session ID already exists"},
    {kErrMailInvalidIndex, "SWMail.Mail", "Invalid index"},
    {kErrMailInvalidMessage, "SWMail.Mail", "Invalid message"},
    {kErrMailAttachmentNotFound, "SWMail.Mail", "Attachment not found"},
    {kErrMailAttachmentWriteFailure, "SWMail.Mail", "Attachment write failure"},
    {kErrMailUnknownRecipient, "SWMail.Mail", "Unknown recipient"},
    {kErrMailInvalidAddress, "SWMail.Mail", "Invalid recipient address"},
    {kErrMailBadRecipType, "SWMail.Mail", "Invalid recipient type"},
    {kErrMailNoRecipients, "SWMail.Mail", "No recipients"},
    {kErrMailReadOnlyMessage, "SWMail.Mail", "Action not valid for a read message"},
    {kErrMailNetworkFailure, "SWMail.Mail", "Network failure"},
    {kErrMailNotSupported, "SWMail.Mail", "Not supported"},
};

// A linear search in which the first match wins, so a number entered twice would keep its earlier
// text. The pointer stays valid for the whole program, as the table is static.
const ErrorEntry* Find(std::int32_t number) noexcept {
  for (const ErrorEntry& entry : kErrors) {
    if (entry.number == number)
      return &entry;
  }
  return nullptr;
}

}  // namespace

// The view refers to a string literal and never dangles; an unknown number gives an empty view.
std::string_view ErrorText(std::int32_t number) noexcept {
  const ErrorEntry* entry = Find(number);
  return entry ? entry->text : std::string_view();
}

const char* ErrorSource(std::int32_t number) noexcept {
  const ErrorEntry* entry = Find(number);
  return entry ? entry->source : kLibrarySource;
}

// Detail is appended to the standard text: kErrTimeout with "login" gives "Timed out: login". For
// a number without a text the detail stands alone, with no leading colon. A null source selects
// the one from the table.
void ThrowError(std::int32_t number, std::string_view detail, const char* source) {
  std::string description(ErrorText(number));
  if (!detail.empty()) {
    if (!description.empty())
      description += ": ";
    description += detail;
  }
  throw Error(number, source ? source : ErrorSource(number), std::move(description));
}

// Unlike the detail of ThrowError, a description given here replaces the standard text instead of
// extending it. The next two functions do the same.
void ThrowInvalidArgument(const std::string& description) {
  throw Error(kErrInvalidArgument, kLibrarySource,
              description.empty() ? std::string(ErrorText(kErrInvalidArgument)) : description);
}

void ThrowOverflow(const std::string& description) {
  throw Error(kErrOverflow, kLibrarySource,
              description.empty() ? std::string(ErrorText(kErrOverflow)) : description);
}

void ThrowSubscriptOutOfRange(const std::string& description) {
  throw Error(kErrSubscriptRange, kLibrarySource,
              description.empty() ? std::string(ErrorText(kErrSubscriptRange)) : description);
}

// The pointer must not be null, because rethrowing a null exception_ptr is undefined.
std::string DescribeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    // Handlers are tried in order, so bad_alloc has to stand before its base std::exception or its
    // fixed text would never be used.
    return e.Description();
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// An Error keeps its own number and source. Anything else is reported as kErrInvalidArgument from
// the library, so a bad_alloc can be told apart just by its text, "Out of memory".
CaughtError DescribeCaught(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return {e.Number(), e.Source(), e.Description()};
  } catch (...) {
    return {kErrInvalidArgument, kLibrarySource, DescribeException(std::current_exception())};
  }
}

}  // namespace swmail
