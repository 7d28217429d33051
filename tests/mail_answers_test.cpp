// The numbers in server answers: the decimal reader the IMAP and POP3 readers share, the IMAP UID rules on
// top of it, and the literal sizes an IMAP line announces.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mailwire/imap_wire.hpp"
#include "mailwire/mail_link.hpp"

namespace swmail::mail {
namespace {

TEST(ServerNumbers, AreDecimalDigitsWithinTheirLimit) {
  struct Case {
    const char* text;
    std::size_t max_digits;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"4294967296", 10, 4294967296ull},
      {"12345678901", 10, std::nullopt},  // one digit too many
      {"123456789012", 12, 123456789012ull},
      {"9999999999999999999", 19, 9999999999999999999ull},
      {"99999999999999999999", 20, std::nullopt},  // would overflow: never more than 19 digits
      {"", 10, std::nullopt},
      {"12a", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseDecimal(c.text, c.max_digits), c.value) << '"' << c.text << "\" up to " << c.max_digits;
}

TEST(ServerNumbers, ImapUidsHaveNoLeadingZeroAndFitInThirtyTwoBits) {
  struct Case {
    const char* text;
    bool zero_allowed;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"1", false, 1u},
      {"4294967295", false, 4294967295u},
      {"4294967296", false, std::nullopt},
      {"0", false, std::nullopt},
      {"0", true, 0u},
      {"01", true, std::nullopt},
      {"", true, std::nullopt},
      {"12345678901", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseImapNumber(c.text, c.zero_allowed), c.value) << '"' << c.text << '"';
}

TEST(ServerNumbers, ALiteralIsAnnouncedWithAtMostTwelveDigits) {
  const ImapAnswerLimits limits;
  BufferSource literal("* 1 FETCH (BODY[] {005}\r\nhello)\r\n");
  const ImapAnswer answer = ReadImapAnswer(literal, limits);
  ASSERT_EQ(answer.literals.size(), 1u);
  EXPECT_EQ(answer.literals[0], "hello");
  EXPECT_EQ(answer.text, "* 1 FETCH (BODY[] {005})");

  // Thirteen digits, or none, or a sign: no literal, the line is the whole answer.
  for (const char* line : {"* OK {0000000000005}", "* OK {}", "* OK {+}", "* OK {-5}"}) {
    const std::string bytes = std::string(line) + "\r\nrest\r\n";  // the source only views it
    BufferSource source(bytes);
    const ImapAnswer plain = ReadImapAnswer(source, limits);
    EXPECT_EQ(plain.text, line);
    EXPECT_TRUE(plain.literals.empty()) << line;
  }
}

}  // namespace
}  // namespace swmail::mail
