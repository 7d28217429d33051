// The library's error numbers: one table of texts and sources, and the routines that raise them.
#include <gtest/gtest.h>

#include <functional>

#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail {
namespace {

// One row ties a number to both its source and its text, so the loop below can check every lookup
// and the thrown error against the same line.
struct Entry {
  std::int32_t number;
  const char* source;
  const char* text;
};

// A number belongs either here or in the list of unknown numbers further down, not in both. 32015,
// for example, has no row and is expected to have no text.
constexpr Entry kExpected[] = {
    {5, "SWMail", "Invalid procedure call or argument"},
    {6, "SWMail", "Overflow"},
    {9, "SWMail", "Subscript out of range"},
    {13, "SWMail", "Type mismatch"},
    {75, "SWMail", "Path/File access error"},
    {91, "SWMail", "Object variable or With block variable not set"},
    {429, "SWMail", "Cannot create object"},
    {8000, "CSWCompress", "Compression failed"},
    {8007, "CSyncServer", "Transmission error"},
    {8008, "CSyncClient", "HandShake failure"},
    {8010, "SWMail", "Unrecognized data received"},
    {8020, "SWMail", "Timed out"},
    {8030, "Registry", "Registry failure"},
    {32001, "SWMail.Mail", "Unspecified failure has occurred"},
    {32002, "SWMail.Mail", "Login has failed"},
    {32003, "SWMail.Mail", "No valid session"},
    {32004, "SWMail.Mail", "Valid session ID already exists"},
    {32005, "SWMail.Mail", "Invalid index"},
    {32006, "SWMail.Mail", "Invalid message"},
    {32007, "SWMail.Mail", "Attachment not found"},
    {32008, "SWMail.Mail", "Attachment write failure"},
    {32009, "SWMail.Mail", "Unknown recipient"},
    {32010, "SWMail.Mail", "Invalid recipient address"},
    {32011, "SWMail.Mail", "Invalid recipient type"},
    {32012, "SWMail.Mail", "No recipients"},
    {32013, "SWMail.Mail", "Action not valid for a read message"},
    {32014, "SWMail.Mail", "Network failure"},
    {32026, "SWMail.Mail", "Not supported"},
};

// Runs the callable and hands back a copy of the Error it throws, so a test can compare its parts
// afterwards. If nothing is thrown, the failure is recorded without stopping the test, and an
// Error numbered 0 keeps the caller's comparisons running. An exception of another type passes
// through.
Error Raised(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return Error(0, "", "");
}

TEST(ErrorTableTest, EveryNumberHasItsTextAndSource) {
  for (const Entry& e : kExpected) {
    // The rows share the same assertion lines, so the trace is what names the failing number.
    SCOPED_TRACE(e.number);
    EXPECT_EQ(ErrorText(e.number), e.text);
    EXPECT_STREQ(ErrorSource(e.number), e.source);
    const Error plain = Raised([&] { ThrowError(e.number); });
    EXPECT_EQ(plain.Number(), e.number);
    EXPECT_EQ(plain.Source(), e.source);
    EXPECT_EQ(plain.Description(), e.text);
    // Numbers outside the mail family must skip this check: MailErrorText answers 5 with the
    // unspecified text, not with the row's text.
    if (IsMailErrorNumber(e.number)) {
      EXPECT_EQ(MailErrorText(e.number), e.text);
    }
  }
  // An unknown number has an empty text but still has a source.
  for (const std::int32_t unknown : {0, 1, 7, 32015, 32099, 40006}) {
    EXPECT_EQ(ErrorText(unknown), "") << unknown;
    EXPECT_STREQ(ErrorSource(unknown), "SWMail");
  }
  // The mail lookup falls back to the text of 32001 instead of an empty one, even for 5, which
  // ErrorText knows.
  EXPECT_EQ(MailErrorText(32050), "Unspecified failure has occurred");
  EXPECT_EQ(MailErrorText(5), "Unspecified failure has occurred");
}

TEST(ErrorTableTest, DetailAndSourceJoinTheStandardText) {
  // The third argument takes the place of the table's source, which for this number would be
  // SWMail.
  const Error detailed = Raised([] { ThrowError(kErrTypeMismatch, "not a byte array", "CMail"); });
  EXPECT_EQ(detailed.Description(), "Type mismatch: not a byte array");
  EXPECT_EQ(detailed.Source(), "CMail");
  // 12345 has no standard text, so the detail stands alone, without a leading colon.
  EXPECT_EQ(Raised([] { ThrowError(12345, "only the detail"); }).Description(), "only the detail");

  // The mail family keeps 32026's text alone, whatever the detail.
  EXPECT_EQ(Raised([] { ThrowMailError(kErrMailNotSupported, "cancelled"); }).Description(), "Not supported");
  EXPECT_EQ(Raised([] { ThrowMailError(kErrMailNoSession, "signed off"); }).Description(),
            "No valid session: signed off");

  EXPECT_EQ(Raised([] { ThrowInvalidArgument(); }).Description(), "Invalid procedure call or argument");
  EXPECT_EQ(Raised([] { ThrowOverflow(); }).Description(), "Overflow");
  EXPECT_EQ(Raised([] { ThrowSubscriptOutOfRange(); }).Description(), "Subscript out of range");
  // Here the detail replaces the standard text, whereas ThrowError joins the two with a colon.
  EXPECT_EQ(Raised([] { ThrowOverflow("too large"); }).Description(), "too large");
}

}  // namespace
}  // namespace swmail
