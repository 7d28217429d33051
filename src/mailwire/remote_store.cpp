/*
 * Helpers shared by the mail stores: wiping a password, deleting in bulk through the store's own
 * `Delete`, making server text printable, vetting log-in names and cutting out a header block.
 * Apart from the first two they keep no state.
 */
#include "mailwire/remote_store.hpp"

#include <algorithm>

#include "mailwire/delete_each.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {
void Credentials::Wipe() noexcept {
  // Overwritten first, since `clear` alone only resets the length.
  std::fill(password.begin(), password.end(), '\0');
  password.clear();
}

void RemoteStore::DeleteAll(const std::vector<std::string>& ids) {
  DeleteEach(ids, [this](const std::string& id) { Delete(id); });
}

std::string Printed(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string printed;
  // The limit counts input bytes: one byte can print as four characters, and the dots come on top.
  for (char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      printed += "\\x";
      printed += kHex[byte >> 4];
      printed += kHex[byte & 15];
    } else {
      printed += c;
    }
  }
  if (text.size() > limit)
    printed += "...";
  return printed;
}

void CheckCredentials(const std::string& user, const std::string& password) {
  const auto control = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  if (control(user))
    ThrowMailError(kErrMailLoginFailure, "the user name holds a control character");
  if (control(password))
    ThrowMailError(kErrMailLoginFailure, "the password holds a control character");
}

std::string HeaderBlock(const std::string& text) {
  const auto crlf = text.find("\r\n\r\n");
  const auto lf = text.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos)
    return text;
  // The earlier empty line wins: in "a\n\nb\r\n\r\n" lf is 1 and crlf 4, so three bytes are
  // returned.
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf))
    return text.substr(0, crlf + 4);
  return text.substr(0, lf + 2);
}

}  // namespace swmail::mail
