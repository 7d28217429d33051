// SWMail: small text helpers. Case is folded for ASCII letters only, never by locale: the names compared
// (registry keys and values, e-mail program names, URL schemes, address types) are ASCII by nature. Also
// the JSON text forms that the library's and the tool's machine-readable outputs share.
#pragma once

#include <string>
#include <string_view>

#include "swmail/export.hpp"

namespace swmail {

/// `c` with A-Z folded to a-z; every other byte as it is.
constexpr char FoldAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `c` with a-z raised to A-Z; every other byte as it is.
constexpr char RaiseAscii(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `text` with A-Z folded to a-z.
SWMAIL_API std::string LowerAscii(std::string_view text);

/// `text` with a-z raised to A-Z.
SWMAIL_API std::string UpperAscii(std::string_view text);

/// `text` without the bytes of `set` at either end; spaces and tabs by default.
SWMAIL_API std::string_view TrimmedText(std::string_view text, std::string_view set = " \t") noexcept;

/// True when `a` and `b` are equal with ASCII case folded.
SWMAIL_API bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

/// True when `text` starts with `prefix`, ASCII case folded.
SWMAIL_API bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept;

/// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
SWMAIL_API bool IsValidUtf8(std::string_view text) noexcept;

/// `text` as a JSON string literal, quotes included. Control characters, quotes and backslashes are escaped;
/// bytes that are not valid UTF-8 become U+FFFD, so that the output is always valid JSON.
SWMAIL_API std::string JsonString(std::string_view text);

/// "true" or "false".
constexpr const char* JsonBool(bool value) noexcept {
  return value ? "true" : "false";
}

/// Orders texts with ASCII case folded (registry key and value names compare that way).
struct SWMAIL_API CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

}  // namespace swmail
