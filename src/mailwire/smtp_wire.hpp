// The SMTP wire: replies, the message as DATA carries it, command lines and base64. No I/O here: the reader
// takes an `AnswerSource` (a live link, or bytes in memory).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mailwire/mail_link.hpp"

namespace swmail::mail {

/// Bytes of one line of a reply; a longer line is an error.
inline constexpr std::size_t kSmtpReplyLine = 64 * 1024;
/// Bytes of a reply's lines that are kept (an EHLO reply lists one extension a line); the lines past them
/// are read and dropped.
inline constexpr std::size_t kSmtpKeptReply = 64 * 1024;

/// One SMTP reply: its code, and the texts of its lines (after "250-" or "250 ").
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;
  /// "code text / text ..." of the first lines, as an error text shows it.
  std::string Text() const;
  /// True when an EHLO reply lists the extension `keyword` (upper case).
  bool Offers(std::string_view keyword) const;
};
/// Reads one reply, however many continuation lines it has (the deadlines bound them); a line that is no
/// SMTP reply, or a code that changes part way, is error 32001.
SmtpReply ReadSmtpReply(AnswerSource& source);

/// `message` with every line end (LF, CR or CRLF) made CRLF, as SMTP wants it.
std::string WithCrlfLineEnds(std::string_view message);

/// `message` as DATA carries it: CRLF line ends, a dot doubled at the start of a line, and the end line.
std::string SmtpData(std::string_view message);

/// The command line `line` with its CRLF; a line end inside it is error 32001.
std::string SmtpCommand(std::string_view line);

/// `bytes` in base64 (RFC 4648, with padding, no line breaks), as AUTH sends its answers.
std::string SmtpBase64(std::string_view bytes);

}  // namespace swmail::mail
