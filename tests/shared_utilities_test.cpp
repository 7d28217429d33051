/*
 * Pins down the helpers that treat signed 32-bit numbers as plain bit patterns, together with
 * element counts, the text checksum and the UTF-8 decoding it rests on. Expected values are mostly
 * written as literals, so that a change of sign handling, byte order or checksum shows as a
 * different number. Bad arguments throw, and `ErrorNumberOf` turns the exception into the number
 * compared here.
 */
#include "swmail/shared_utilities.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/errors.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();  // 0x80000000
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

using test::ErrorNumberOf;

TEST(PowerOfTwoTest, TableAndRange) {
  EXPECT_EQ(PowerOfTwo(0), 1);
  EXPECT_EQ(PowerOfTwo(1), 2);
  EXPECT_EQ(PowerOfTwo(30), 0x40000000);
  // 2^31 does not fit a positive signed number; its single bit is the sign bit, which reads as the
  // minimum.
  EXPECT_EQ(PowerOfTwo(31), kMin);
  EXPECT_EQ(ErrorNumberOf([] { PowerOfTwo(32); }), kErrInvalidArgument);
  EXPECT_EQ(ErrorNumberOf([] { PowerOfTwo(-1); }), kErrInvalidArgument);
}

// One row serves both directions: the same value and count with the result of each shift.
struct ShiftCase {
  std::int32_t value;
  std::int32_t count;
  std::int32_t left;
  std::int32_t right;
};

TEST(ShiftTest, LogicalShiftsOnSignedValues) {
  // Right shifts fill with zeros: -1 by 1 is 0x7FFFFFFF, where an arithmetic shift would stay at
  // -1. Counts of 32 and more give 0, although the shift operators of C++ leave them undefined.
  // Bits pushed out are dropped, so 3 by 31 keeps only the sign bit.
  const ShiftCase cases[] = {
      {-1, 1, -2, kMax},
      {-1, 31, kMin, 1},
      {-1, 32, 0, 0},
      {-1, 40, 0, 0},
      {0x12345678, 0, 0x12345678, 0x12345678},
      {1, 31, kMin, 0},
      {0x40000000, 1, kMin, 0x20000000},
      {3, 31, kMin, 0},
      {kMin, 31, 0, 1},
      {kMin, 1, 0, 0x40000000},
      {0x0F0F0F0F, 4, static_cast<std::int32_t>(0xF0F0F0F0u), 0x00F0F0F0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " by " << c.count);
    EXPECT_EQ(ShiftLeft(c.value, c.count), c.left);
    EXPECT_EQ(ShiftRight(c.value, c.count), c.right);
  }
}

TEST(ShiftTest, NegativeCountsRaiseInvalidArgumentOrOverflow) {
  EXPECT_EQ(ErrorNumberOf([] { ShiftLeft(1, -1); }), kErrInvalidArgument);
  EXPECT_EQ(ErrorNumberOf([] { ShiftRight(1, -1); }), kErrInvalidArgument);
  EXPECT_EQ(ErrorNumberOf([] { ShiftLeftByte(1, -5); }), kErrInvalidArgument);
  EXPECT_EQ(ErrorNumberOf([] { ShiftLeft(1, kMin); }), kErrOverflow);
  // The change of error lies where count - 32 stops fitting 32 bits: kMin + 31 would go one below
  // the minimum, while kMin + 32 lands exactly on it.
  EXPECT_EQ(ErrorNumberOf([] { ShiftRight(1, kMin + 31); }), kErrOverflow);
  EXPECT_EQ(ErrorNumberOf([] { ShiftRight(1, kMin + 32); }), kErrInvalidArgument);
}

TEST(ShiftTest, ByteVariantsKeepTheLowEightBits) {
  // 0x81 shifted by 1 is 0x102, of which the low byte 0x02 remains.
  EXPECT_EQ(ShiftLeftByte(0x81, 1), 0x02);
  EXPECT_EQ(ShiftRightByte(0x80, 7), 1);
  EXPECT_EQ(ShiftLeftByte(0xFF, 8), 0);
  EXPECT_EQ(ShiftRightByte(0xFF, 0), 0xFF);
}

TEST(BytePackingTest, NetworkOrderBothWays) {
  std::uint8_t b[4];
  LongToBytes(0x01020304, b[0], b[1], b[2], b[3]);
  EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{1, 2, 3, 4}));
  // -2 is 0xFFFFFFFE, so the most significant byte comes first and FE last.
  LongToBytes(-2, b[0], b[1], b[2], b[3]);
  EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{0xFF, 0xFF, 0xFF, 0xFE}));

  EXPECT_EQ(BytesToLong(0xFF, 0xFF, 0xFF, 0xFE), -2);
  EXPECT_EQ(BytesToLong(0x80, 0, 0, 0), kMin);
  EXPECT_EQ(BytesToLong(0x7F, 0xFF, 0xFF, 0xFF), kMax);
  std::int32_t slot = 0;
  // This form stores the number in its last argument instead of returning it.
  BytesToLong(0x12, 0x34, 0x56, 0x78, slot);
  EXPECT_EQ(slot, 0x12345678);
  for (const std::int32_t v : {0, 1, -1, kMin, kMax, 0x00FF00FF, -123456789}) {
    LongToBytes(v, b[0], b[1], b[2], b[3]);
    EXPECT_EQ(BytesToLong(b[0], b[1], b[2], b[3]), v);
  }
}

TEST(ElementCountTest, CountsAllocatedElementsWhateverTheLowerBound) {
  EXPECT_EQ(ElementCount(ByteArray{}), 0);
  EXPECT_EQ(ElementCount(ByteArray(10)), 10);
  BoundedArray<std::uint8_t> erased(0, ByteArray(4));
  erased.Erase();
  EXPECT_EQ(ElementCount(erased), 0);
  EXPECT_EQ(ElementCount(BoundedArray<std::uint8_t>()), 0);
  EXPECT_EQ(ElementCount(BoundedArray<std::uint8_t>(0, ByteArray(10))), 10);
  // The first argument is the lower bound: three elements numbered from 1 still count as 3.
  EXPECT_EQ(ElementCount(BoundedArray<std::uint8_t>(1, ByteArray(3))), 3);
}

TEST(StringChecksumTest, RunsOverTheLowBytesOfUtf16Units) {
  const std::int32_t empty = StringChecksum("");
  // No unit is processed for empty text, so only the two constants remain: their XOR is
  // 0x568CC139, which is 1452065081, the value fixed in the next test.
  EXPECT_EQ(static_cast<std::uint32_t>(empty), 0x2C9F04E1u ^ 0x7A13C5D8u);  // start value ^ output mask
  EXPECT_EQ(StringChecksum("A"), StringChecksum("\xC5\x81"));               // U+0141 has the low byte 0x41
  // The position of each character matters; a plain sum would give the same value for both.
  EXPECT_NE(StringChecksum("AB"), StringChecksum("BA"));
  EXPECT_NE(StringChecksum("store-1"), StringChecksum("store-2"));
  // U+1F600 is the surrogate pair D83D DE00: two units with the low bytes 0x3D and 0x00.
  EXPECT_EQ(StringChecksum("\xF0\x9F\x98\x80"), StringChecksum(std::string("=\0", 2)));
}

TEST(StringChecksumTest, KnownValuesStayFixed) {
  // These values travel between installations: a change here breaks the handshake with every peer.
  EXPECT_EQ(StringChecksum("HeadOffice"), -176951920);
  EXPECT_EQ(StringChecksum("Store 0001"), -1850225539);
  EXPECT_EQ(StringChecksum(""), 1452065081);
}

TEST(Utf8Test, InvalidTextIsAClearError) {
  // In order: a lone continuation byte, a cut sequence, two overlong forms, an encoded surrogate,
  // a code point above U+10FFFF, a byte that UTF-8 never uses, and a four-byte sequence without
  // its end.
  const char* invalid[] = {"\x80",         "\xC3",         "\xC0\xAF",
                           "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                           "ab\xFF",       "\xF0\x9F\x98"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorNumberOf([&] { StringChecksum(text); }), kErrInvalidArgument);
  }
  // Characters of one, two and three bytes each become a single unit, so six bytes give three
  // units.
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC"), (std::u16string{u'a', 0x00E9, 0x20AC}));
}

}  // namespace
}  // namespace swmail
