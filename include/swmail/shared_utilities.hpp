// SWMail: logical shifts and byte packing on signed 32-bit values, element counts, and the identity
// checksum of the sync handshake.
//
// All values are signed 32-bit integers in two's complement; the shifts are logical (zero-filling).
// Errors: a negative shift count or a power outside 0..31 throws `Error` number 5; a count so negative that
// 31 - count overflows throws number 6.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "swmail/byte_array.hpp"
#include "swmail/export.hpp"

namespace swmail {

/// 2 to the power n for n in 0..30; the bit pattern 0x80000000 for n = 31.
SWMAIL_API std::int32_t PowerOfTwo(std::int32_t n);

/// value shifted left by count bits, zeros shifted in; 0 for a count of 32 or more.
SWMAIL_API std::int32_t ShiftLeft(std::int32_t value, std::int32_t count);

/// value shifted right by count bits, zeros shifted in at the top; 0 for a count of 32 or more.
SWMAIL_API std::int32_t ShiftRight(std::int32_t value, std::int32_t count);

/// Low 8 bits of ShiftLeft(b, count).
SWMAIL_API std::uint8_t ShiftLeftByte(std::uint8_t b, std::int32_t count);

/// Low 8 bits of ShiftRight(b, count).
SWMAIL_API std::uint8_t ShiftRightByte(std::uint8_t b, std::int32_t count);

/// Splits value into four bytes, b1 the most significant.
SWMAIL_API void LongToBytes(std::int32_t value, std::uint8_t& b1, std::uint8_t& b2, std::uint8_t& b3,
                            std::uint8_t& b4);

/// Joins four bytes, b1 the most significant, into `value`.
SWMAIL_API void BytesToLong(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                            std::int32_t& value);

/// Joins four bytes into a value (convenience form of the above).
SWMAIL_API std::int32_t BytesToLong(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4);

/// `n` clamped into the signed 32-bit range (counts reported through 32-bit events and properties).
template <class Integer>
constexpr std::int32_t ClampToInt32(Integer n) noexcept {
  if (std::cmp_greater(n, INT32_MAX))
    return INT32_MAX;
  if (std::cmp_less(n, INT32_MIN))
    return INT32_MIN;
  return static_cast<std::int32_t>(n);
}

/// Number of elements of a byte array (0 for an empty one). Never fails; a vector too large for 32 bits
/// counts as the largest 32-bit value.
SWMAIL_API std::int32_t ElementCount(const ByteArray& array) noexcept;

/// Number of elements of a bounded array: upper bound - lower bound + 1, 0 when nothing is allocated.
template <class T>
std::int32_t ElementCount(const BoundedArray<T>& array) noexcept {
  if (!array.IsAllocated())
    return 0;
  return ClampToInt32(static_cast<std::int64_t>(array.UpperBound()) - array.LowerBound() + 1);
}

/// Identity checksum of a text, as exchanged in the sync handshake. `text` is UTF-8; the checksum runs over
/// the low byte of each UTF-16 code unit of it (a character outside the BMP is two units). Invalid UTF-8
/// throws `Error` number 5.
SWMAIL_API std::int32_t StringChecksum(std::string_view text);

/// The UTF-16 code units of a UTF-8 text; invalid UTF-8 (bad sequences, overlong forms, surrogates, values
/// past U+10FFFF) throws `Error` number 5.
SWMAIL_API std::u16string Utf8ToUtf16(std::string_view text);

/// True when `text` is valid UTF-8 without control characters (C0, DEL or C1): a text that may become a
/// name on disk or in the registry as it is.
SWMAIL_API bool IsPrintableUtf8(std::string_view text) noexcept;

}  // namespace swmail
