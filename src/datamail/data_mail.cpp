// The data-mail format: building, recognising and reading the subjects of data mails.
#include "swmail/data_mail.hpp"

#include <sys/random.h>

#include <cerrno>

namespace swmail {
namespace {

// BuildSubject fills the placeholders VERSION, ID####, {GUID}, x and n. The fixed characters
// between them must stay in step with kSubjectPattern and with the Parse functions, which find
// their fields by these marks.
constexpr std::string_view kSubjectTemplate = "SWEvVERSION-ID####-{GUID}(x/n)";
constexpr std::string_view kSubjectPattern = "SWEv*-ID####-{*}(#*/#*)";
constexpr std::string_view kAttachmentTemplate = "[SWEv%1 data file]";
constexpr std::string_view kTag = "SWEv";

// Every occurrence of `from` in `text` replaced by `to`, left to right; inserted text is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size() + to.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    result.append(text, start, at - start);
    result.append(to);
    // Searching resumes behind the match in the original text, so a replacement that contains
    // `from` cannot cause an endless loop.
    start = at + from.size();
  }
  result.append(text, start);
  return result;
}

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// One character of the pattern against one of the text: '#' a decimal digit, anything else itself.
bool MatchesOne(char pattern, char c) noexcept {
  return pattern == '#' ? IsDigit(c) : pattern == c;
}

// Whole-text match of `text` against `pattern` ('*' any run, '#' one digit). Backtracks only to the last
// star, which is exact for single-character atoms and keeps the cost within |pattern| * |text|.
bool MatchesPattern(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and lets it match nothing at first; `resume` is where the text after
      // the star is tried.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && MatchesOne(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern starts
      // over. With "*-I" against "a--I", the star grows from "" to "a" to "a-", and then "-I"
      // fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up, so only stars, which can match nothing, may remain in the pattern.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// The text between the first "(" and the first ")", split at its first "/": the two pieces. False when the
// brackets are missing or out of order.
bool PartPieces(std::string_view subject, std::string_view& first, std::string_view& second) noexcept {
  const auto open = subject.find('(');
  const auto close = subject.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  const std::string_view inside = subject.substr(open + 1, close - open - 1);
  const auto slash = inside.find('/');
  // Without a slash the count is npos, so the first piece is everything inside the brackets and
  // the second is empty.
  first = inside.substr(0, slash);
  second = slash == std::string_view::npos ? std::string_view() : inside.substr(slash + 1);
  return true;
}

// The decimal number a text begins with (after spaces), as text; "0" when it begins with none.
std::string LeadingNumber(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  text.remove_prefix(first == std::string_view::npos ? text.size() : first);
  std::size_t end = 0;
  while (end < text.size() && IsDigit(text[end]))
    ++end;
  if (end == 0)
    return "0";
  const std::string_view digits = text.substr(0, end);
  const auto nonZero = digits.find_first_not_of('0');
  // Leading zeros are dropped: "007/x" gives "7", and "000" gives "0".
  return nonZero == std::string_view::npos ? "0" : std::string(digits.substr(nonZero));
}

// Any exception from the conversion becomes 0, which callers cannot tell from a real 0; valid part
// numbers begin at 1.
std::int16_t ConvertOrZero(HostConversion& conversion, std::string text) noexcept {
  try {
    return conversion.ToInteger(Variant(std::move(text)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::string FormatSenderID(std::int32_t senderID) {
  // A number that does not fit four digits is written as sender 0, so the field keeps its fixed
  // width of six characters.
  if (senderID < 0 || senderID > 9999)
    senderID = 0;
  std::string field = "ID0000";
  // Fills digits from the right over the zeros: 42 writes '2', then '4', and gives "ID0042".
  for (std::size_t i = field.size(); senderID > 0; senderID /= 10)
    field[--i] = static_cast<char>('0' + senderID % 10);
  return field;
}

std::string BuildSubject(std::string_view version, std::int32_t senderID, std::string_view guid,
                         std::int16_t x, std::int16_t n) {
  // x and n go first, while the template holds each of these letters just once; later they would
  // also hit letters in the version or GUID. Version "1.2", sender 42, GUID "{A}" and part 1 of 3
  // give "SWEv1.2-ID0042-{A}(1/3)".
  std::string subject = ReplaceAll(kSubjectTemplate, "x", std::to_string(x));
  subject = ReplaceAll(subject, "n", std::to_string(n));
  subject = ReplaceAll(subject, "VERSION", version);
  subject = ReplaceAll(subject, "{GUID}", guid);
  return ReplaceAll(subject, "ID####", FormatSenderID(senderID));
}

std::string GetAttachmentName(std::string_view version) {
  return ReplaceAll(kAttachmentTemplate, "%1", version);
}

bool IsDataMailSubject(std::string_view subject) noexcept {
  return MatchesPattern(kSubjectPattern, subject);
}

std::string ParseTransferGuid(std::string_view subject) noexcept {
  try {
    const auto open = subject.find('{');
    const auto close = subject.find('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return std::string();
    // The braces are part of the result, as they are part of the GUID given to BuildSubject.
    return std::string(subject.substr(open, close - open + 1));
  } catch (...) {
    return std::string();
  }
}

std::string ParseSenderID(std::string_view subject) noexcept {
  try {
    const auto at = subject.find("ID");
    // Takes "ID" and up to four characters after it, without checking that they are digits; a
    // shorter subject gives a shorter result.
    return at == std::string_view::npos ? std::string() : std::string(subject.substr(at, 6));
  } catch (...) {
    return std::string();
  }
}

std::int16_t ParsePartNumber(std::string_view subject, HostConversion& conversion) noexcept {
  std::string_view first, second;
  if (!PartPieces(subject, first, second))
    return 0;
  try {
    // The whole first piece goes to the host conversion, while ParsePartCount hands over only the
    // leading digits of its piece.
    return ConvertOrZero(conversion, std::string(first));
  } catch (...) {
    return 0;
  }
}

std::int16_t ParsePartCount(std::string_view subject, HostConversion& conversion) noexcept {
  std::string_view first, second;
  if (!PartPieces(subject, first, second))
    return 0;
  try {
    // The pattern allows other characters after the count's first digit, so "3 abc" is cut to "3"
    // before the conversion.
    return ConvertOrZero(conversion, LeadingNumber(second));
  } catch (...) {
    return 0;
  }
}

std::int16_t ParsePartNumber(std::string_view subject) noexcept {
  return ParsePartNumber(subject, ThreadHostConversion());
}

std::int16_t ParsePartCount(std::string_view subject) noexcept {
  return ParsePartCount(subject, ThreadHostConversion());
}

std::string ParseDataVersion(std::string_view subject) noexcept {
  try {
    if (!IsDataMailSubject(subject))
      return std::string();
    // The version ends at the first "-ID####-{" after the tag.
    for (auto at = subject.find("-ID", kTag.size()); at != std::string_view::npos;
         at = subject.find("-ID", at + 1)) {
      // The mark is nine characters long: "-ID", four digits and "-{". A "-ID" inside the version
      // that lacks this form is passed over, so "1-IDx" can be read back as a version.
      const std::string_view rest = subject.substr(at);
      if (rest.size() >= 9 && IsDigit(rest[3]) && IsDigit(rest[4]) && IsDigit(rest[5]) && IsDigit(rest[6]) &&
          rest.substr(7, 2) == "-{")
        return std::string(subject.substr(kTag.size(), at - kTag.size()));
    }
    return std::string();
  } catch (...) {
    return std::string();
  }
}

// Tells whether a subject built from these values parses back to the same values, by building it
// and running every parser on it. A version holding "ID", for instance, fails at the sender check,
// because ParseSenderID takes the first "ID" it finds. `problem` is optional and is left untouched
// on success.
bool SubjectReadsBack(std::string_view version, std::int32_t senderID, std::string_view guid, std::int16_t x,
                      std::int16_t n, std::string* problem) noexcept {
  try {
    const auto fails = [&](const char* what) {
      if (problem != nullptr)
        *problem = what;
      return false;
    };
    // Together the two tests also make n at least 1.
    if (x < 1 || n < x)
      return fails("the part number must be 1 to the count");
    if (senderID < 0 || senderID > 9999)
      return fails("the sender number must be 0 to 9999");
    // The first closing brace must be the last character, since ParseTransferGuid stops at the
    // first one.
    if (guid.size() < 2 || guid.front() != '{' || guid.find('}') != guid.size() - 1)
      return fails("the transfer GUID must be one text in braces");
    const std::string subject = BuildSubject(version, senderID, guid, x, n);
    if (!IsDataMailSubject(subject))
      return fails("it is not the form of a data-mail subject");
    if (ParseDataVersion(subject) != version)
      return fails("the data version reads back otherwise");
    if (ParseSenderID(subject) != FormatSenderID(senderID))
      return fails("the sender reads back otherwise");
    if (ParseTransferGuid(subject) != guid)
      return fails("the transfer GUID reads back otherwise");
    if (ParsePartNumber(subject) != x || ParsePartCount(subject) != n)
      return fails("the part number or count reads back otherwise");
    return true;
  } catch (...) {
    // A cleared text marks a failure by exception, as the other failures give a reason. Clearing
    // needs no memory, so it cannot throw here.
    if (problem != nullptr)
      problem->clear();
    return false;
  }
}

bool SystemGuidSource(std::array<std::uint8_t, 16>& bytes) noexcept {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop and the offset.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::string NewTransferGuid(const GuidSource& source) {
  std::array<std::uint8_t, 16> bytes{};
  try {
    // An unset source means the system's random bytes. A source that returns false or throws gives
    // an empty text, not a GUID made from zeros.
    if (!(source ? source(bytes) : SystemGuidSource(bytes)))
      return std::string();
  } catch (...) {
    return std::string();
  }
  // The high half of byte 6 becomes 4 and the low half stays random: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  // The top two bits become 10, so 0xFF turns into 0xBF and this group begins with 8, 9, A or B.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  constexpr const char* kHex = "0123456789ABCDEF";
  std::string text = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  text += '}';
  return text;
}

}  // namespace swmail
