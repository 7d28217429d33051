/*
 * Provides the default host services: e-mail settings behind a mutex, conversion of variants to
 * 16-bit integers, and messages written to a stream. In ToInteger, 32-bit numbers and text pass
 * through a range check that raises an overflow, while malformed text and other types raise a type
 * mismatch. Conversion and message objects exist once per thread.
 */
#include "swmail/host.hpp"

#include <iostream>
#include <limits>
#include <string_view>

#include "swmail/error.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

[[noreturn]] void ThrowTypeMismatch() {
  ThrowError(kErrTypeMismatch);
}

std::int16_t Narrow(std::int64_t value) {
  if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max()) {
    ThrowOverflow();
  }
  return static_cast<std::int16_t>(value);
}

// Takes spaces at both ends, one sign and decimal digits: " -42 " gives -42, while "", "-", "- 5"
// and "1.5" are type mismatches.
std::int16_t ParseDecimal(std::string_view text) {
  text = TrimmedText(text, " ");
  if (text.empty())
    ThrowTypeMismatch();
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    ThrowTypeMismatch();
  std::int64_t magnitude = 0;
  bool tooLarge = false;
  for (const char c : text) {
    if (c < '0' || c > '9')
      ThrowTypeMismatch();
    // Adding stops once the value passes 1,000,000, so long input cannot overflow the 64-bit sum.
    // "99999999x" is still a type mismatch, because the bad character is found before the overflow
    // is raised.
    if (!tooLarge)
      magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 1'000'000)
      tooLarge = true;  // far past 16 bits; keep checking the digits only
  }
  if (tooLarge)
    ThrowOverflow();
  // The sign is applied before the range check, so "-32768" is accepted although "32768" is not.
  return Narrow(negative ? -magnitude : magnitude);
}

}  // namespace

bool BasicEmailSettings::UseDirectInternet() {
  std::lock_guard lock(mutex_);
  return useDirectInternet_;
}

std::string BasicEmailSettings::MailProgramName() {
  std::lock_guard lock(mutex_);
  return mailProgramName_;
}

void BasicEmailSettings::SetUseDirectInternet(bool value) {
  std::lock_guard lock(mutex_);
  useDirectInternet_ = value;
}

void BasicEmailSettings::SetMailProgramName(std::string value) {
  std::lock_guard lock(mutex_);
  mailProgramName_ = std::move(value);
}

std::int16_t StandardHostConversion::ToInteger(const Variant& value) {
  if (const auto* v16 = std::get_if<std::int16_t>(&value))
    return *v16;
  if (const auto* v32 = std::get_if<std::int32_t>(&value))
    return Narrow(*v32);
  if (const auto* text = std::get_if<std::string>(&value))
    return ParseDecimal(*text);
  ThrowTypeMismatch();
}

// The object dies with the calling thread, so the reference must not outlive it.
HostConversion& ThreadHostConversion() {
  thread_local StandardHostConversion conversion;
  return conversion;
}

void StreamHostMessages::ReportMessage(std::string& message, const std::optional<Variant>& /*extra*/,
                                       std::int32_t& /*flags*/, std::int32_t /*kind*/) {
  out_ << message << '\n';
  out_.flush();
}

HostMessages& ThreadHostMessages() {
  thread_local StreamHostMessages messages(std::cerr);
  return messages;
}

}  // namespace swmail
