// The plain-address rules, the claim holder names and the one-by-one delete of the backend interface, shared
// by every backend.
#include "swmail/mail_backend.hpp"

#include <algorithm>

#include "mailwire/delete_each.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/shared_utilities.hpp"
#include "swmail/text.hpp"

namespace swmail {

namespace {

constexpr std::string_view kAddressType = "SMTP:";

std::string_view Trimmed(std::string_view text) noexcept {
  return TrimmedText(text, " ");
}

}  // namespace

bool HasAddressType(std::string_view address) noexcept {
  return StartsWithIgnoreCase(Trimmed(address), kAddressType);
}

std::string PlainAddress(std::string_view address) {
  address = Trimmed(address);
  if (StartsWithIgnoreCase(address, kAddressType))
    address = Trimmed(address.substr(kAddressType.size()));
  return std::string(address);
}

void ValidateMailAddress(std::string_view address) {
  const auto fail = [&](const char* why) {
    std::string detail = "\"";
    // The address goes into the error text, so it is cut to 100 bytes and its control characters
    // become '?'.
    for (char c : address.substr(0, 100)) {
      detail += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    detail += "\" ";
    detail += why;
    ThrowMailError(kErrMailInvalidAddress, detail);
  };
  // Each fail throws, so the later checks can rely on the earlier ones; front() and back() below
  // need an address that is not empty.
  if (address.empty())
    fail("is empty");
  if (address.size() > 254)
    fail("is too long");
  if (!IsPrintableUtf8(address))
    fail("contains a control character or is not valid UTF-8");
  for (char c : address) {
    // Without the cast, the bytes of non-ASCII characters could be negative and would be refused
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
      fail("contains a space or control character");
    if (std::string_view("/\\\"<>,;").find(c) != std::string_view::npos)
      fail("contains a character not allowed");
  }
  if (address.find("..") != std::string_view::npos)
    fail("contains \"..\"");
  if (address.front() == '.' || address.back() == '.')
    fail("starts or ends with '.'");
  const auto at = address.find('@');
  // Exactly one '@' is accepted; the next check wants text on both sides of it.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    fail("is not a single address");
  }
  if (at == 0 || at + 1 == address.size())
    fail("lacks a name or a domain");
}

void MailBackend::DeleteMessages(const std::vector<std::string>& ids) {
  mail::DeleteEach(ids, [this](const std::string& id) { DeleteMessage(id); });
}

void ValidateClaimHolder(std::string_view holder) {
  // The empty name needs its own check, because all_of is true for an empty range.
  const bool valid = !holder.empty() && holder.size() <= 32 &&
                     std::all_of(holder.begin(), holder.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  if (!valid)
    ThrowMailError(kErrMailFailure, "a claim's holder must be 1 to 32 lower-case letters and digits");
}

}  // namespace swmail
