// SWMail: the automation variant, for arguments that may hold one of several kinds.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "swmail/byte_array.hpp"
#include "swmail/export.hpp"

namespace swmail {

/// Nothing: an argument that was not given.
struct SWMAIL_API Empty {
  bool operator==(const Empty&) const = default;
};

/// A value of one of the kinds an automation argument may hold: nothing, a Boolean, a 16-bit or 32-bit
/// integer, a double, a text or a byte array.
using Variant = std::variant<Empty, bool, std::int16_t, std::int32_t, double, std::string, ByteArray>;

}  // namespace swmail
