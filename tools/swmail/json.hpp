// Machine-readable output of the tool: JSON texts for the --json forms of its commands.
#pragma once

#include <string>
#include <string_view>

namespace swmail::tool {

/// `text` as a JSON string literal, quotes included. Control characters, quotes and backslashes are escaped;
/// bytes that are not valid UTF-8 become U+FFFD, so that the output is always valid JSON.
std::string JsonString(std::string_view text);

/// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

/// "true" or "false".
inline const char* JsonBool(bool value) noexcept {
  return value ? "true" : "false";
}

}  // namespace swmail::tool
