#include "swmail/shared_utilities.hpp"

#include <array>
#include <limits>

#include "swmail/error.hpp"

namespace swmail {
namespace {

// Constants of the identity handshake. Both ends of a sync connection compute the checksums of the same
// identifier texts and compare them, so these three values must be the same in every copy of SWMail:
// changing any of them breaks the handshake with every peer that has not changed too. The polynomial is
// deliberately our own, not that of a published CRC.
constexpr std::uint32_t kChecksumStart = 0x2C9F04E1u;
constexpr std::uint32_t kChecksumPolynomial = 0x5B1E3A97u;
constexpr std::uint32_t kChecksumOutputMask = 0x7A13C5D8u;

constexpr std::array<std::int32_t, 32> MakePowerTable() {
  std::array<std::int32_t, 32> table{};
  table[0] = 1;
  for (int n = 1; n <= 30; ++n)
    table[n] = table[n - 1] * 2;
  table[31] = std::numeric_limits<std::int32_t>::min();  // the bit pattern 0x80000000
  return table;
}

constexpr std::array<std::int32_t, 32> kPowerOfTwo = MakePowerTable();

// Checks a shift count the way the shifts do: they ask for PowerOfTwo(31 - count), so a negative count is an
// invalid argument, and one so negative that 31 - count overflows is an overflow.
void CheckShiftCount(std::int32_t count) {
  if (count < std::numeric_limits<std::int32_t>::min() + 32)
    ThrowOverflow();
  if (count < 0)
    ThrowInvalidArgument();
}

[[noreturn]] void InvalidUtf8() {
  ThrowInvalidArgument("Invalid UTF-8 text");
}

}  // namespace

std::int32_t PowerOfTwo(std::int32_t n) {
  if (n < 0 || n > 31)
    ThrowInvalidArgument();
  return kPowerOfTwo[static_cast<std::size_t>(n)];
}

std::int32_t ShiftLeft(std::int32_t value, std::int32_t count) {
  if (count >= 32)
    return 0;
  if (count == 0)
    return value;
  CheckShiftCount(count);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << count);
}

std::int32_t ShiftRight(std::int32_t value, std::int32_t count) {
  if (count >= 32)
    return 0;
  if (count == 0)
    return value;
  CheckShiftCount(count);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) >> count);
}

std::uint8_t ShiftLeftByte(std::uint8_t b, std::int32_t count) {
  return static_cast<std::uint8_t>(ShiftLeft(b, count) & 0xFF);
}

std::uint8_t ShiftRightByte(std::uint8_t b, std::int32_t count) {
  return static_cast<std::uint8_t>(ShiftRight(b, count) & 0xFF);
}

void LongToBytes(std::int32_t value, std::uint8_t& b1, std::uint8_t& b2, std::uint8_t& b3, std::uint8_t& b4) {
  const auto bits = static_cast<std::uint32_t>(value);
  b1 = static_cast<std::uint8_t>(bits >> 24);
  b2 = static_cast<std::uint8_t>(bits >> 16);
  b3 = static_cast<std::uint8_t>(bits >> 8);
  b4 = static_cast<std::uint8_t>(bits);
}

void BytesToLong(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4, std::int32_t& value) {
  value = BytesToLong(b1, b2, b3, b4);
}

std::int32_t BytesToLong(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4) {
  return static_cast<std::int32_t>((std::uint32_t{b1} << 24) | (std::uint32_t{b2} << 16) |
                                   (std::uint32_t{b3} << 8) | std::uint32_t{b4});
}

std::int32_t ElementCount(const ByteArray& array) noexcept {
  return ClampToInt32(array.size());
}

bool IsPrintableUtf8(std::string_view text) noexcept {
  try {
    for (const char16_t unit : Utf8ToUtf16(text)) {
      if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
        return false;
    }
    return true;
  } catch (...) {
    return false;  // not UTF-8
  }
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t extra;
    std::uint32_t minimum;
    if (lead < 0x80) {
      units.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3, minimum = 0x10000;
    } else {
      InvalidUtf8();
    }
    if (text.size() - i <= extra)
      InvalidUtf8();
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        InvalidUtf8();
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      InvalidUtf8();
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return units;
}

std::int32_t StringChecksum(std::string_view text) {
  std::uint32_t r = kChecksumStart;
  for (const char16_t unit : Utf8ToUtf16(text)) {
    auto byte = static_cast<std::uint8_t>(unit & 0xFF);  // the high byte of the unit does not count
    for (int bit = 0; bit < 8; ++bit) {
      const bool differs = ((byte >> 7) & 1u) != (r >> 31);
      r <<= 1;
      if (differs)
        r ^= kChecksumPolynomial;
      byte = static_cast<std::uint8_t>(byte << 1);
    }
  }
  return static_cast<std::int32_t>(r ^ kChecksumOutputMask);
}

}  // namespace swmail
