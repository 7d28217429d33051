/*
 * Checks the subject line that carries a data mail's version, sender, GUID and part numbers, the
 * readers that take those fields back out, the GUID generator and the keyed tag over subject and
 * attachment. BuildSubject writes the text, IsDataMailSubject matches it as a whole, and the Parse
 * functions each search it by themselves, so a subject can be recognised and still give surprising
 * fields. SubjectReadsBack joins the two halves: it tells whether the fields would come out as
 * they went in. Cases sit in tables, and each failure names its case.
 */
#include "swmail/data_mail.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "datamail/data_mail_tag.hpp"
#include "support/errors.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

// The braces belong to the value: the readers return a GUID with them, so the same constant serves
// for building and for comparing.
constexpr const char* kGuid = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";

// The span only points into the text and copies nothing, so the text must live as long as the span
// is in use.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The high half of each byte comes first and the digits are lower case, which is how the expected
// digest is spelled: 0x5B becomes "5b".
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    constexpr const char* kHex = "0123456789abcdef";
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

// The field has room for four digits, so 9999 is the last sender that keeps its number. 10000
// becomes "ID0000" instead of a fifth digit, which the recogniser would refuse.
TEST(DataMailTest, SenderFieldIsFourDigitsAndZeroOutsideTheRange) {
  const struct {
    std::int32_t sender;
    const char* field;
  } cases[] = {{0, "ID0000"},     {7, "ID0007"},  {42, "ID0042"},        {9999, "ID9999"},
               {10000, "ID0000"}, {-1, "ID0000"}, {INT32_MIN, "ID0000"}, {INT32_MAX, "ID0000"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatSenderID(c.sender), c.field) << c.sender;
}

// Order matters because a value put in early is searched again by the later steps. The version
// "ID####" with sender 3 turns into "ID0003" since the sender is filled in after it, while the x
// in "next-xn" survives because the part number 12 is already in place.
TEST(DataMailTest, SubjectsAreBuiltInTheFixedReplacementOrder) {
  const struct {
    const char* version;
    std::int32_t sender;
    const char* guid;
    std::int16_t x, n;
    const char* subject;
  } cases[] = {
      {"7.5", 42, kGuid, 2, 3, "SWEv7.5-ID0042-{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}(2/3)"},
      {"7.5", 42, kGuid, 1, 1, "SWEv7.5-ID0042-{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}(1/1)"},
      // part and count go in before the version, so its "x" and "n" stay as they are
      {"next-xn", 1, "{G}", 12, 345, "SWEvnext-xn-ID0001-{G}(12/345)"},
      // later placeholders are replaced inside the version too
      {"v{GUID}", 3, "{G}", 1, 2, "SWEvv{G}-ID0003-{G}(1/2)"},
      {"ID####", 3, "{G}", 1, 2, "SWEvID0003-ID0003-{G}(1/2)"},
      {"VERSION", 5, "{G}", 1, 1, "SWEvVERSION-ID0005-{G}(1/1)"},
      // no GUID could be made: the braces go with it
      {"1", 10000, "", 1, 1, "SWEv1-ID0000-(1/1)"},
      {"", 9, "{G}", 3, 3, "SWEv-ID0009-{G}(3/3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildSubject(c.version, c.sender, c.guid, c.x, c.n), c.subject) << c.version;
  }
}

TEST(DataMailTest, AttachmentNameCarriesTheVersion) {
  EXPECT_EQ(GetAttachmentName("7.5"), "[SWEv7.5 data file]");
  EXPECT_EQ(GetAttachmentName(""), "[SWEv data file]");
  EXPECT_EQ(GetAttachmentName("%1"), "[SWEv%1 data file]");  // inserted text is not searched again
  // STREQ compares the characters; EQ on two C strings would compare their addresses.
  EXPECT_STREQ(kDataMailNoteText, " ");
}

// The pattern is tied to both ends of the subject, so a reply prefix or one trailing space is
// enough to refuse it. It is looser than the readers about numbers: "(1x/2y)" matches, yet a part
// written "2x" reads as 0 in the readers' table.
TEST(DataMailTest, RecognitionTakesTheWholeSubjectOnly) {
  const struct {
    const char* subject;
    bool matches;
  } cases[] = {
      {"SWEv7.5-ID0042-{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}(1/1)", true},
      {"SWEv-ID0000-{}(0/0)", true},
      {"SWEv7.5-ID0042-{G}(12/345)", true},
      {"SWEv(1{-ID0042-{G}(1/2)", true},    // brackets inside the version
      {"SWEv7.5-ID0042-{G}(1x/2y)", true},  // "#*": a digit, then anything
      {"SWEv7.5-ID0042-{G}(1/2))", true},   // the last "*" takes the extra bracket
      {"Fwd: SWEv7.5-ID0042-{G}(1/1)", false},
      {"RE: SWEv7.5-ID0042-{G}(1/1)", false},
      {"[External] SWEv7.5-ID0042-{G}(1/1)", false},
      {"SWEv7.5-ID0042-{G}(1/1) ", false},
      {"SWEv7.5-ID0042-{G}(1/1)x", false},
      {"SWEv7.5-ID00042-{G}(1/1)", false},  // five-digit sender field
      {"SWEv7.5-ID042-{G}(1/1)", false},
      {"swev7.5-ID0042-{G}(1/1)", false},  // letter case counts
      {"SWEv7.5-id0042-{G}(1/1)", false},
      {"SWEv7.5-ID0042-{G}(/1)", false},
      {"SWEv7.5-ID0042-{G}(1/)", false},
      {"SWEv7.5-ID0042-{G}1/1", false},
      {"SWEv7.5-ID0042-G(1/1)", false},
      {"SWEv7.5-IDabcd-{G}(1/1)", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsDataMailSubject(c.subject), c.matches) << c.subject;
}

// The readers do not ask whether the subject is a data mail, so they must cope with any text and
// answer "" or 0 when a field is missing. The sender is up to six characters from the first "ID":
// "SWEvIDEA-ID0042" gives "IDEA-I", and "x ID12" gives just "ID12". Without a slash, "(5)" is part
// 5 with count 0.
TEST(DataMailTest, ReadersTakeTheFirstOccurrences) {
  const struct {
    const char* subject;
    const char* guid;
    const char* sender;
    std::int16_t part, count;
  } cases[] = {
      {"SWEv7.5-ID0042-{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}(2/3)", kGuid, "ID0042", 2, 3},
      {"SWEv7.5-ID0042-{G}(12/345)", "{G}", "ID0042", 12, 345},
      {"SWEv7.5-ID0042-{G}(0012/0345)", "{G}", "ID0042", 12, 345},
      // a version with "(" or "{" is recognised, but the fields are read from inside it
      {"SWEv(1/9){x}-ID0042-{G}(1/2)", "{x}", "ID0042", 1, 9},
      // "ID" in the version is taken as the sender field
      {"SWEvIDEA-ID0042-{G}(1/2)", "{G}", "IDEA-I", 1, 2},
      // the count is the number its piece begins with; the part number a whole number or nothing
      {"SWEv1-ID0001-{G}(2/3abc)", "{G}", "ID0001", 2, 3},
      {"SWEv1-ID0001-{G}(2x/3)", "{G}", "ID0001", 0, 3},
      {"SWEv1-ID0001-{G}(2/3/4)", "{G}", "ID0001", 2, 3},
      // numbers past 16 bits cannot be read
      {"SWEv1-ID0001-{G}(40000/40001)", "{G}", "ID0001", 0, 0},
      {"SWEv1-ID0001-{G}(32767/32767)", "{G}", "ID0001", 32767, 32767},
      // nothing to read
      {"", "", "", 0, 0},
      {"no brackets at all", "", "", 0, 0},
      {"}ID{)(", "", "ID{)(", 0, 0},
      {"(5)", "", "", 5, 0},
      {"x ID12", "", "ID12", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(ParseTransferGuid(c.subject), c.guid);
    EXPECT_EQ(ParseSenderID(c.subject), c.sender);
    EXPECT_EQ(ParsePartNumber(c.subject), c.part);
    EXPECT_EQ(ParsePartCount(c.subject), c.count);
  }
}

// The version "x-ID0001-n" comes back whole although it holds a sender field of its own.
// ParseSenderID would stop at that "ID0001" and not reach "ID0003", so the sender is checked apart
// from the loop, with a plain version.
TEST(DataMailTest, BuiltSubjectsReadBack) {
  const struct {
    const char* version;
    std::int32_t sender;
    std::int16_t x, n;
  } cases[] = {{"7.5", 42, 1, 1}, {"2024.1-beta", 9999, 103, 103}, {"x-ID0001-n", 3, 2, 7}, {"", 0, 1, 2}};
  for (const auto& c : cases) {
    const std::string subject = BuildSubject(c.version, c.sender, kGuid, c.x, c.n);
    SCOPED_TRACE(subject);
    EXPECT_TRUE(IsDataMailSubject(subject));
    EXPECT_EQ(ParseTransferGuid(subject), kGuid);
    EXPECT_EQ(ParsePartNumber(subject), c.x);
    EXPECT_EQ(ParsePartCount(subject), c.n);
    EXPECT_EQ(ParseDataVersion(subject), c.version);
  }
  EXPECT_EQ(ParseSenderID(BuildSubject("7.5", 42, kGuid, 1, 1)), FormatSenderID(42));
  // A subject that is not matched as a whole gives an empty version. An empty version in a good
  // subject gives the same, so only IsDataMailSubject tells the two apart.
  EXPECT_EQ(ParseDataVersion("Fwd: SWEv7.5-ID0042-{G}(1/1)"), "");
}

// A version is refused when it would mislead a reader that takes the first occurrence. With
// "7(1/1)" and part 1 of 3, the count would be read as 1; with "VID9" the sender would be read as
// "ID9-ID". "7/8" passes, because its slash stands before the bracket where the part numbers
// begin. The GUID "{A}B}" fails since reading ends at the first closing brace.
TEST(DataMailTest, OnlyFieldsThatReadBackAreSent) {
  const struct {
    std::string version;
    std::int32_t sender;
    std::string guid;
    std::int16_t x, n;
    bool reads_back;
  } cases[] = {
      // Ordinary versions, and the template's placeholder letters, come through.
      {"7.5", 42, kGuid, 1, 1, true},
      {"2024-12", 0, kGuid, 3, 3, true},
      {"v 1", 9999, kGuid, 1, 103, true},
      {"", 7, kGuid, 1, 2, true},
      {"x", 7, kGuid, 2, 2, true},
      {"7/8", 42, kGuid, 1, 1, true},
      // The sender field that comes first is this one.
      {"a-ID0042-", 42, kGuid, 1, 1, true},
      // Brackets and braces, another sender field, fields out of range.
      {"{V}", 42, kGuid, 1, 1, false},
      {"7(1/1)", 42, kGuid, 1, 3, false},
      {"7(1/1", 42, kGuid, 1, 3, false},
      {"a-ID0001-b", 42, kGuid, 1, 1, false},
      {"7)", 42, kGuid, 1, 1, false},
      {"7(", 42, kGuid, 1, 1, false},
      {"7}", 42, kGuid, 1, 1, false},
      {"7{", 42, kGuid, 1, 1, false},
      {"VID9", 42, kGuid, 1, 1, false},
      {"7.5", 10000, kGuid, 1, 1, false},
      {"7.5", -1, kGuid, 1, 1, false},
      {"7.5", 42, "", 1, 1, false},
      {"7.5", 42, "{A}B}", 1, 1, false},
      {"7.5", 42, kGuid, 0, 1, false},
      {"7.5", 42, kGuid, 2, 1, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the text of an earlier refusal cannot count for a later
    // case.
    std::string problem;
    SCOPED_TRACE(c.version + " " + std::to_string(c.sender) + " " + c.guid + " " + std::to_string(c.x) + "/" +
                 std::to_string(c.n));
    EXPECT_EQ(SubjectReadsBack(c.version, c.sender, c.guid, c.x, c.n, &problem), c.reads_back) << problem;
    // The problem text is filled exactly when the answer is false, so a caller can rely on either
    // one.
    EXPECT_EQ(problem.empty(), c.reads_back);
  }
}

// A conversion that always fails: the readers give 0 and never pass the failure on.
class FailingConversion : public HostConversion {
 public:
  // Throws a plain standard exception, so the readers have to stop more than the library's own
  // error type.
  std::int16_t ToInteger(const Variant&) override { throw std::runtime_error("conversion failed"); }
};

TEST(DataMailTest, ReadersUseTheHostConversionAndNeverThrow) {
  FailingConversion failing;
  // The usual conversion would give 2 and 3 for this subject, so the zeros also prove that the
  // object passed in is the one used.
  EXPECT_EQ(ParsePartNumber("SWEv1-ID0001-{G}(2/3)", failing), 0);
  EXPECT_EQ(ParsePartCount("SWEv1-ID0001-{G}(2/3)", failing), 0);
}

TEST(DataMailTest, TransferGuidsAreVersionFourInRegistryForm) {
  // {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}: upper-case hex, version 4, Y one of 8, 9, A, B
  const auto wellFormed = [](const std::string& guid) {
    // The size is tested first, which keeps the fixed positions below it in range. Counting the
    // opening brace as 0, position 15 holds the version digit and position 20 the variant digit.
    if (guid.size() != 38 || guid.front() != '{' || guid.back() != '}' || guid[15] != '4' ||
        std::string("89AB").find(guid[20]) == std::string::npos)
      return false;
    // Positions 0 and 37 are the braces, already checked. Eight digits follow the opening brace,
    // so the first hyphen is at 9.
    for (std::size_t i = 1; i < 37; ++i) {
      const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
      if (hyphen ? guid[i] != '-' : std::string("0123456789ABCDEF").find(guid[i]) == std::string::npos)
        return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string guid = NewTransferGuid();
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_TRUE(wellFormed(guid)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);

  // A fixed source gives a fixed GUID, with the version and variant bits forced.
  const GuidSource ones = [](std::array<std::uint8_t, 16>& bytes) {
    bytes.fill(0xFF);
    return true;
  };
  EXPECT_EQ(NewTransferGuid(ones), "{FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF}");
  // Distinct bytes show that they are written in index order, with no group swapped. Here 06
  // becomes 46 and 08 becomes 88.
  const GuidSource counting = [](std::array<std::uint8_t, 16>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i);
    return true;
  };
  EXPECT_EQ(NewTransferGuid(counting), "{00010203-0405-4607-8809-0A0B0C0D0E0F}");
  // No GUID can be made: the text is empty, whether the source says so or throws.
  EXPECT_EQ(NewTransferGuid([](std::array<std::uint8_t, 16>&) { return false; }), "");
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not fit GuidSource.
  EXPECT_EQ(NewTransferGuid([](std::array<std::uint8_t, 16>&) -> bool { throw std::runtime_error("no"); }),
            "");
}

TEST(DataMailTagTest, HmacAndTagMatchKnownAnswers) {
  // RFC 4231 test case 2, fed in two pieces.
  EXPECT_EQ(Hex(datamail::HmacSha256(Bytes("Jefe"), {Bytes("what do ya "), Bytes("want for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The tag's layout: label, subject length (8 bytes), subject, attachment; checked with
  // "openssl dgst -sha256 -mac HMAC" over those bytes.
  const std::string subject = "SWEv7.5-ID0042-{11111111-1111-4111-9111-111111111111}(1/1)";
  const std::string tag = DataMailTag(Bytes("0123456789abcdef"), subject, Bytes("abc"));
  EXPECT_EQ(tag, "v1 7ca6e4388078aa12d7db3326ead5f2bef62b72931acba2c7bf0c139649c16918");
  // The length does not depend on the input: "v1 " and 64 hexadecimal digits, 67 characters in
  // all.
  EXPECT_EQ(DataMailTag(Bytes("0123456789abcdef"), "", {}).size(), tag.size()) << "empty subject and data";
  // An empty key is an error here, not a tag made without a secret.
  EXPECT_EQ(test::ErrorNumberOf([&] { DataMailTag({}, subject, Bytes("abc")); }), kErrInvalidArgument);
}

TEST(DataMailTagTest, VerifyTakesOnlyTheTagOfThoseBytesUnderThatKey) {
  const std::string key = "0123456789abcdef", subject = "SWEv7.5-ID0042-{G}(1/2)";
  const std::string data = "part one";
  const std::string tag = DataMailTag(Bytes(key), subject, Bytes(data));
  std::string upper = tag;
  // Starts behind "v1 ", so only the digits change case and the version mark stays as it was.
  for (std::size_t i = 3; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  EXPECT_TRUE(VerifyDataMailTag(Bytes(key), subject, Bytes(data), tag));
  // Digits in either case and white space around the tag are accepted.
  EXPECT_TRUE(VerifyDataMailTag(Bytes(key), subject, Bytes(data), " " + upper + "\r\n"));

  std::string flipped = tag;
  // Picks a digit that differs from the present one, whatever the tag ends in.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // "bytes moved into the subject" joins to the same run of characters as the original; only the
  // subject length inside the tagged bytes separates them. The truncated tag loses two digits, a
  // whole byte, so what is left is still proper hexadecimal and must fail on its length.
  const struct {
    const char* what;
    std::string key, subject, data, tag;
  } refused[] = {
      {"changed subject", key, "SWEv7.5-ID0042-{G}(2/2)", data, tag},
      {"changed bytes", key, subject, "part onE", tag},
      {"bytes moved into the subject", key, subject + "p", "art one", tag},
      {"other key", "0123456789abcdeF", subject, data, tag},
      {"no key", "", subject, data, tag},
      {"truncated tag", key, subject, data, tag.substr(0, tag.size() - 2)},
      {"one digit changed", key, subject, data, flipped},
      {"other version", key, subject, data, "v2" + tag.substr(2)},
      {"no version", key, subject, data, tag.substr(3)},
      {"not hexadecimal", key, subject, data, tag.substr(0, tag.size() - 1) + "g"},
      {"empty", key, subject, data, ""},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(VerifyDataMailTag(Bytes(c.key), c.subject, Bytes(c.data), c.tag)) << c.what;
}

}  // namespace
}  // namespace swmail
