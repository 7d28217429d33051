// The IMAP wire: reading and parsing what a server answers, and writing the commands' arguments.
//
// Answers: one answer is a line with the literals it announces ("{n}" at a line end, then n bytes, then the
// rest of the line). Every size is bounded by the caller, so a hostile server cannot make us hold more than
// it allows. The parsers take only what they need and check it; nothing else of an answer is trusted.
//
// Commands: quoted strings, literals, sequence sets. No I/O here: the readers take an `AnswerSource` (a
// live link, or bytes in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailwire/mail_link.hpp"

namespace swmail::mail {

/// How much of one answer is kept: at most `text` of text and `literal` of literals, all of them together
/// (one literal of the largest size kept, with its text around it). An answer whose literals would hold
/// more is error 32006, and the connection cannot go on.
struct ImapAnswerLimits {
  /// Bytes of the answer's text, every line of it together (literals not counted).
  std::size_t text = 64 * 1024;
  /// Bytes of the literals that are kept, all of them together.
  std::size_t literal = 256 * 1024;
  /// A literal up to this size that is larger than `literal` is read and dropped (it shows as too large);
  /// a larger one is an error (32006) and the connection cannot go on.
  std::size_t dropped = 0;
};

/// One answer: its text with each literal's "{n}" left in place, and the literals in order. A dropped
/// literal is empty and its index is in `too_large`.
struct ImapAnswer {
  std::string text;
  std::vector<std::string> literals;
  std::vector<std::size_t> too_large;
};

/// Reads the next answer from `source`.
ImapAnswer ReadImapAnswer(AnswerSource& source, const ImapAnswerLimits& limits);

/// What kind of answer a line is.
enum class ImapAnswerKind { kUntagged, kContinuation, kTagged };

/// The first word of an answer ("*", "+" or a tag) and the rest after the space.
struct ImapLine {
  ImapAnswerKind kind = ImapAnswerKind::kUntagged;
  std::string_view tag;
  std::string_view rest;
};
ImapLine SplitImapLine(std::string_view text);

/// A status answer: "OK", "NO", "BAD", "BYE" or "PREAUTH" (upper case), its response code without brackets
/// ("" when none), and its human text.
struct ImapStatus {
  std::string status;
  std::string code;
  std::string text;
};
/// The status of `rest` (a line after its tag or "*"), or nothing when it is no status answer.
std::optional<ImapStatus> ParseImapStatus(std::string_view rest);

/// "n WORD" untagged data (EXISTS, EXPUNGE, RECENT, FETCH): the number and the word in upper case.
struct ImapNumbered {
  std::uint32_t number = 0;
  std::string word;
  std::string_view rest;  // after the word and its space
};
std::optional<ImapNumbered> ParseImapNumbered(std::string_view rest);

/// The numbers of a "SEARCH n n ..." answer (`rest` after "* "); nothing when it is no SEARCH answer.
/// A word that is not a UID is an error (32001).
std::optional<std::vector<std::uint32_t>> ParseImapSearch(std::string_view rest);

/// The items of a FETCH answer that the stores use.
struct ImapFetch {
  std::optional<std::uint32_t> uid;
  /// The FLAGS item: the flags and keywords as the server wrote them.
  std::optional<std::vector<std::string>> flags;
  /// The MODSEQ item (CONDSTORE).
  std::optional<std::uint64_t> modseq;
  /// Each BODY[section] item: the section in upper case without quotes ("", "HEADER",
  /// "HEADER.FIELDS (SUBJECT)"), its bytes (NIL gives ""), and whether it was dropped as too large.
  struct Body {
    std::string section;
    std::string bytes;
    bool too_large = false;
  };
  std::vector<Body> bodies;
  const Body* Find(std::string_view section) const;
};
/// The FETCH items of `answer`, whose text after "* n FETCH " is `items` (the literals are moved out).
/// A malformed list is an error (32001).
ImapFetch ParseImapFetch(ImapAnswer& answer, std::string_view items);

/// A UID as IMAP writes it: 1 to 4294967295 in decimal, no leading zero.
std::optional<std::uint32_t> ParseImapNumber(std::string_view text, bool zero_allowed = false);

/// `uids` (ascending) as an IMAP sequence set with ranges ("1:5,9,12:13").
std::string ImapSequenceSet(const std::vector<std::uint32_t>& uids);

/// `text` as an IMAP quoted string; only for text without control characters or 8-bit bytes.
std::string ImapQuoted(std::string_view text);

/// True when `text` can travel as a quoted string: printable ASCII only.
bool ImapQuotable(std::string_view text) noexcept;

/// The command `tag` `verb` with the string arguments `arguments`, as the pieces it is sent in: each
/// argument quoted where it can be (with `literals`, none is), else as a literal, after which the command
/// goes on only when the server has said "+" (so every piece but the first waits for a go-ahead). The last
/// piece ends with CRLF.
std::vector<std::string> ImapCommand(std::string_view tag, std::string_view verb,
                                     const std::vector<std::string_view>& arguments, bool literals = false);

}  // namespace swmail::mail
