/*
 * Turns a server's answer into values and builds the commands sent to it. ReadImapAnswer joins the
 * lines of one answer into a single text that keeps each "{n}" marker, with the literal bytes in a
 * list beside it. ParseImapFetch walks that text with a Cursor, which meets the markers in the
 * same order and so finds each literal by a running index. The smaller parsers work on plain views
 * and return nothing when the text is not their kind of answer. Some results are views into the
 * text passed in, so that text must outlive them.
 */
#include "mailwire/imap_wire.hpp"

#include <algorithm>

#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail::mail {
namespace {

// A "{0}" adds nothing to the literal bytes held, so the number of literals needs a bound of its
// own.
constexpr std::size_t kMaxLiterals = 4096;
// SkipValue calls itself for each nested list, so this also bounds the stack a server's answer can
// use.
constexpr int kMaxDepth = 64;
// Flags and keywords of one message that an answer may list.
constexpr std::size_t kMaxFlags = 1024;
// Oversized literals are read off in pieces of this size, so dropping one costs little memory.
constexpr std::size_t kDropChunk = 64 * 1024;

[[noreturn]] void Malformed(const std::string& what) {
  ThrowMailError(kErrMailFailure, "the server's answer is not valid IMAP (" + what + ")");
}

// The size of a literal announced at the end of `line` ("{123}" or "{123+}"), when there is one.
std::optional<std::uint64_t> AnnouncedLiteral(std::string_view line) {
  // The shortest announcement is "{1}", three characters.
  if (line.size() < 3 || line.back() != '}')
    return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos)
    return std::nullopt;
  // For "BODY[] {123+}" the size is 13 and `open` is 7, so this takes 4 characters from index 8,
  // "123+"; the '+' goes next and "123" is parsed.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+')
    digits.remove_suffix(1);
  // Braces around something else, such as "{abc}", give nothing, and the line then counts as the
  // end of the answer.
  return ParseDecimal(digits, 12);
}

// A cursor over the text of an answer, handing out IMAP values in turn.
class Cursor {
 public:
  // Keeps a reference and a view, so the answer and the text must both outlive the cursor.
  Cursor(ImapAnswer& answer, std::string_view text, std::size_t first_literal)
      : answer_(answer), text_(text), literal_(first_literal) {}

  void SkipSpaces() {
    while (at_ < text_.size() && text_[at_] == ' ')
      ++at_;
  }
  bool AtEnd() {
    SkipSpaces();
    return at_ >= text_.size();
  }
  // Spaces before `c` are consumed even when `c` is not there. False can also mean the end of the
  // text, so a loop that waits for a ')' must ask AtEnd as well or it would not stop.
  bool Take(char c) {
    SkipSpaces();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // An atom; a "[...]" inside it (a body section) is part of it, and so is a "<n>" after it.
  std::string_view Atom() {
    SkipSpaces();
    const std::size_t begin = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // Jumping to the ']' keeps the space and parentheses of "BODY[HEADER.FIELDS (SUBJECT)]" from
      // ending the atom early.
      if (c == '[') {
        const std::size_t close = text_.find(']', at_);
        if (close == std::string_view::npos)
          Malformed("a section without its ']'");
        at_ = close + 1;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || static_cast<unsigned char>(c) < 0x20)
        break;
      ++at_;
    }
    // An empty atom is an error, which also guarantees that each call moves forward; a loop that
    // meets a stray '"' would otherwise turn forever.
    if (at_ == begin)
      Malformed("a value is missing");
    return text_.substr(begin, at_ - begin);
  }
  // A string (quoted or literal) or NIL; `too_large` tells of a dropped literal.
  std::string NString(bool& too_large) {
    SkipSpaces();
    too_large = false;
    if (at_ >= text_.size())
      Malformed("a string is missing");
    if (text_[at_] == '"')
      return Quoted();
    if (text_[at_] == '{')
      return Literal(too_large);
    const std::string_view atom = Atom();
    if (UpperAscii(atom) != "NIL")
      Malformed("a string is missing");
    return {};
  }
  // Skips any one value (atom, string, literal or parenthesised list).
  void SkipValue(int depth = 0) {
    // The outermost value has depth 0 and depth 64 still passes; a value at depth 65 is an error.
    if (depth > kMaxDepth)
      Malformed("lists nested too deeply");
    SkipSpaces();
    if (at_ >= text_.size())
      Malformed("a value is missing");
    if (text_[at_] == '(') {
      ++at_;
      while (!Take(')')) {
        if (AtEnd())
          Malformed("a list without its ')'");
        SkipValue(depth + 1);
      }
      return;
    }
    bool too_large = false;
    // Even a skipped literal has to go through NString, because that advances the literal index;
    // without it the next literal would get this one's bytes.
    if (text_[at_] == '"' || text_[at_] == '{') {
      (void)NString(too_large);
      return;
    }
    (void)Atom();
  }

 private:
  std::string Quoted() {
    ++at_;
    std::string value;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"')
        return value;
      // A backslash makes the next character plain text, so \" adds a quote instead of ending the
      // string. A backslash at the very end leaves the string unfinished, which is an error.
      if (c == '\\') {
        if (at_ >= text_.size())
          break;
        c = text_[at_++];
      }
      value += c;
    }
    Malformed("a quoted string without its end");
  }
  std::string Literal(bool& too_large) {
    // The size between the braces is not read again: ReadImapAnswer has already used it, and the
    // running index alone picks the bytes.
    const std::size_t close = text_.find('}', at_);
    if (close == std::string_view::npos || literal_ >= answer_.literals.size())
      Malformed("a literal that was not announced");
    at_ = close + 1;
    const std::size_t index = literal_++;
    too_large =
        std::find(answer_.too_large.begin(), answer_.too_large.end(), index) != answer_.too_large.end();
    // Moved rather than copied, since a literal can be a whole message; the same answer cannot be
    // parsed for its literals a second time.
    return std::move(answer_.literals[index]);
  }

  ImapAnswer& answer_;
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t literal_;
};

// The section of a "BODY[...]" item name: upper case, quotes and doubled spaces gone.
std::string NormalSection(std::string_view section) {
  std::string normal;
  for (char c : section) {
    if (c == '"' || (c == ' ' && !normal.empty() && normal.back() == ' '))
      continue;
    normal += RaiseAscii(c);
  }
  return normal;
}

}  // namespace

ImapAnswer ReadImapAnswer(AnswerSource& source, const ImapAnswerLimits& limits) {
  ImapAnswer answer;
  std::size_t held = 0;  // bytes of the literals kept
  // Each pass reads one line and, if it announces a literal, the bytes after it. The line "* 1
  // FETCH (BODY[] {5}", five bytes and the line ")" give the text "* 1 FETCH (BODY[] {5})" and one
  // literal.
  for (;;) {
    // Keeps the unsigned subtraction below from wrapping round to a huge limit.
    if (answer.text.size() > limits.text)
      Malformed("an answer longer than " + std::to_string(limits.text) + " bytes");
    std::string line = source.ReadLine(limits.text - answer.text.size());
    answer.text += line;
    // Only the new line is examined. The line after a literal may be empty, and the joined text
    // would then still end with the old "{5}" and announce it again.
    const std::optional<std::uint64_t> size = AnnouncedLiteral(line);
    if (!size)
      return answer;
    if (answer.literals.size() == kMaxLiterals)
      Malformed("too many literals in one answer");
    if (*size <= limits.literal) {
      // The limit is for all kept literals together. With 262144 allowed, two of 150000 bytes each
      // fit alone, but the second brings the sum to 300000 and ends the reading with an error; it
      // is not dropped instead.
      if (held + *size > limits.literal) {
        ThrowMailError(kErrMailInvalidMessage, "the server's answer carries more than the " +
                                                   std::to_string(limits.literal) + " bytes allowed");
      }
      held += static_cast<std::size_t>(*size);
      std::string literal;
      literal.reserve(static_cast<std::size_t>(*size));
      source.ReadBytes(static_cast<std::size_t>(*size), literal);
      answer.literals.push_back(std::move(literal));
    } else if (*size <= limits.dropped) {
      std::string dropped;
      for (std::uint64_t left = *size; left > 0;) {
        // A literal of 200000 bytes is read as three chunks of 65536 and a last one of 3392. The
        // bytes must be taken off the source, or the next ReadLine would start inside them.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDropChunk));
        dropped.clear();
        source.ReadBytes(chunk, dropped);
        left -= chunk;
      }
      // The index is noted before the empty entry is added, so it is the index of that entry. The
      // entry itself keeps the later literals in step with their markers.
      answer.too_large.push_back(answer.literals.size());
      answer.literals.emplace_back();
    } else {
      ThrowMailError(kErrMailInvalidMessage, "the server announced " + std::to_string(*size) +
                                                 " bytes, more than the " + std::to_string(limits.literal) +
                                                 " allowed");
    }
  }
}

ImapLine SplitImapLine(std::string_view text) {
  ImapLine line;
  const std::size_t space = text.find(' ');
  // Without a space `space` is npos and the whole text becomes the tag, with an empty rest. An
  // empty line therefore counts as tagged, with an empty tag.
  line.tag = text.substr(0, space);
  line.rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  if (line.tag == "*")
    line.kind = ImapAnswerKind::kUntagged;
  else if (line.tag == "+")
    line.kind = ImapAnswerKind::kContinuation;
  else
    line.kind = ImapAnswerKind::kTagged;
  return line;
}

std::optional<ImapStatus> ParseImapStatus(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  ImapStatus status;
  // For "ok [UIDNEXT 5] ready" the status is "OK", the code "UIDNEXT 5" and the text "ready".
  status.status = UpperAscii(rest.substr(0, space));
  if (status.status != "OK" && status.status != "NO" && status.status != "BAD" && status.status != "BYE" &&
      status.status != "PREAUTH") {
    return std::nullopt;
  }
  std::string_view after = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  if (!after.empty() && after.front() == '[') {
    const std::size_t close = after.find(']');
    // A '[' that is not closed is no response code; it stays in the human text and is not an
    // error.
    if (close != std::string_view::npos) {
      status.code = std::string(after.substr(1, close - 1));
      after.remove_prefix(close + 1);
      while (!after.empty() && after.front() == ' ')
        after.remove_prefix(1);
    }
  }
  status.text = std::string(after);
  return status;
}

std::optional<std::uint32_t> ParseImapNumber(std::string_view text, bool zero_allowed) {
  // Any leading zero is refused, so "007" fails in either mode; a lone "0" passes only with
  // `zero_allowed`.
  if (!text.empty() && text.front() == '0' && !(zero_allowed && text.size() == 1))
    return std::nullopt;
  // Ten digits are enough for 4294967295 but also let 9999999999 through, hence the range check
  // after it.
  const std::optional<std::uint64_t> value = ParseDecimal(text, 10);
  if (!value || *value > 0xffffffffull)
    return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<ImapNumbered> ParseImapNumbered(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  // Zero is allowed here because "0 EXISTS" is how an empty mailbox is reported.
  const std::optional<std::uint32_t> number = ParseImapNumber(rest.substr(0, space), true);
  if (!number)
    return std::nullopt;
  std::string_view after = rest.substr(space + 1);
  const std::size_t end = after.find(' ');
  ImapNumbered numbered;
  numbered.number = *number;
  numbered.word = UpperAscii(after.substr(0, end));
  numbered.rest = end == std::string_view::npos ? std::string_view() : after.substr(end + 1);
  return numbered;
}

std::optional<std::vector<std::uint32_t>> ParseImapSearch(std::string_view rest) {
  // "SEARCH" alone passes and gives an empty list, while "SEARCHES" is refused by the check of the
  // character after the word.
  if (UpperAscii(rest.substr(0, 6)) != "SEARCH" || (rest.size() > 6 && rest[6] != ' '))
    return std::nullopt;
  std::vector<std::uint32_t> uids;
  // Only a guess at the count, to save reallocations; the list grows if the numbers are shorter.
  uids.reserve(rest.size() / 6);
  std::size_t at = 6;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ')
      ++at;
    // After trailing spaces `at` is the size of the text, so `end` equals it and no empty word is
    // parsed.
    const std::size_t end = std::min(rest.find(' ', at), rest.size());
    if (end > at) {
      const std::string_view word = rest.substr(at, end - at);
      const std::optional<std::uint32_t> uid = ParseImapNumber(word);
      if (!uid) {
        ThrowMailError(kErrMailFailure,
                       "the server listed \"" + std::string(word.substr(0, 20)) + "\" as a UID");
      }
      uids.push_back(*uid);
    }
    at = end;
  }
  return uids;
}

const ImapFetch::Body* ImapFetch::Find(std::string_view section) const {
  // The first match wins if a section came twice. The pointer is into `bodies` and lasts only
  // while that vector is unchanged.
  for (const Body& body : bodies) {
    if (body.section == section)
      return &body;
  }
  return nullptr;
}

ImapFetch ParseImapFetch(ImapAnswer& answer, std::string_view items) {
  // The text before `items` ("* n FETCH ") holds no literal: the first one is the first of the list.
  Cursor cursor(answer, items, 0);
  if (!cursor.Take('('))
    Malformed("a FETCH answer without its list");
  ImapFetch fetch;
  // The list is a run of name and value pairs. Each branch must consume its whole value, or the
  // next name would be read from the middle of it.
  while (!cursor.Take(')')) {
    if (cursor.AtEnd())
      Malformed("a FETCH list without its ')'");
    const std::string name = UpperAscii(cursor.Atom());
    if (name == "UID") {
      const std::optional<std::uint32_t> uid = ParseImapNumber(cursor.Atom());
      if (!uid)
        Malformed("a UID that is not a number");
      fetch.uid = uid;
    } else if (name == "FLAGS") {
      if (!cursor.Take('('))
        Malformed("FLAGS without a list");
      std::vector<std::string> flags;
      while (!cursor.Take(')')) {
        // The count is checked when a further flag is due, so 1024 flags pass and one more is an
        // error.
        if (cursor.AtEnd() || flags.size() >= kMaxFlags)
          Malformed("a FLAGS list without its ')'");
        flags.emplace_back(cursor.Atom());
      }
      // "FLAGS ()" sets an empty list, which differs from an answer without FLAGS, where `flags`
      // stays unset.
      fetch.flags = std::move(flags);
    } else if (name == "MODSEQ") {
      const std::optional<std::uint64_t> modseq =
          cursor.Take('(') ? ParseDecimal(cursor.Atom(), 19) : std::nullopt;
      if (!modseq || !cursor.Take(')'))
        Malformed("a MODSEQ that is not a number");
      fetch.modseq = modseq;
    } else if (name.rfind("BODY[", 0) == 0 || name.rfind("RFC822", 0) == 0) {
      std::string section;
      if (name.rfind("BODY[", 0) == 0) {
        // The ']' is certain to be there, since Atom refuses a '[' without one. In "BODY[HEADER]"
        // it is at 11, so the section is the 6 characters from index 5.
        const std::size_t close = name.find(']');
        section = NormalSection(std::string_view(name).substr(5, close - 5));
        // Text after the bracket, as in "BODY[]<0>", marks a part of the body, which must not pass
        // for all of it.
        if (close + 1 != name.size())
          Malformed("a partial body where a whole one was asked for");
      } else if (name == "RFC822.HEADER") {
        section = "HEADER";
      } else if (name == "RFC822.SIZE") {
        (void)cursor.Atom();
        continue;
      } else if (name != "RFC822") {
        cursor.SkipValue();
        continue;
      }
      ImapFetch::Body body;
      body.section = std::move(section);
      body.bytes = cursor.NString(body.too_large);
      fetch.bodies.push_back(std::move(body));
    } else {
      cursor.SkipValue();
    }
  }
  return fetch;
}

std::string ImapSequenceSet(const std::vector<std::uint32_t>& uids) {
  std::string set;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    // Extends the run while the next number follows directly: 1, 2, 3, 7 gives "1:3" and then
    // ",7". An empty list gives an empty set.
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
      ++j;
    if (!set.empty())
      set += ',';
    set += std::to_string(uids[i]);
    if (j > i)
      set += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return set;
}

bool ImapQuotable(std::string_view text) noexcept {
  // Bytes above 0x7e fail whether char is signed or not: they are either negative or too large.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::vector<std::string> ImapCommand(std::string_view tag, std::string_view verb,
                                     const std::vector<std::string_view>& arguments, bool literals) {
  std::vector<std::string> pieces(1, std::string(tag).append(" ").append(verb));
  for (const std::string_view argument : arguments) {
    if (!literals && ImapQuotable(argument)) {
      pieces.back() += " " + ImapQuoted(argument);
    } else {
      // The announcement ends the current piece, and the literal's bytes open the next one, to
      // which later arguments are added. LOGIN with "bob" and a 3-byte argument that cannot be
      // quoted gives the pieces `A1 LOGIN "bob" {3}` with CRLF, and the 3 bytes with CRLF.
      pieces.back() += " {" + std::to_string(argument.size()) + "}\r\n";
      pieces.emplace_back(argument);
    }
  }
  pieces.back() += "\r\n";
  return pieces;
}

std::string ImapQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // The reverse of what Cursor::Quoted undoes: a"b is sent as "a\"b".
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace swmail::mail
