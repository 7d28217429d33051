/*
 * Converts between SMTP's wire form and plain values. Replies are read line by line into one code
 * and its texts, which callers then show or search for offered extensions. In the other direction,
 * commands, message data and base64 log-in strings are built as complete strings, leaving the
 * writing to the caller.
 */
#include "mailwire/smtp_wire.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "mailwire/remote_store.hpp"
#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail::mail {
namespace {

// Of a reply's lines, this much of each is kept, and this many are shown in an error text.
constexpr std::size_t kKeptLineLength = 512;
constexpr std::size_t kShownReplyLines = 4;

// Appends `text` to `out` with CRLF line ends; with `stuff`, a dot at a line start is doubled. Returns
// whether `out` ends at a line start.
bool AppendLines(std::string& out, std::string_view text, bool stuff) {
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      // A CRLF pair counts as one line end; a lone CR or LF becomes CRLF too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      line_start = true;
      continue;
    }
    if (stuff && line_start && c == '.')
      out += '.';
    out += c;
    line_start = false;
  }
  // Empty text also ends at a line start, so `SmtpData("")` is just ".\r\n".
  return line_start;
}

}  // namespace

SmtpReply ReadSmtpReply(AnswerSource& source) {
  SmtpReply reply;
  std::size_t kept = 0;
  for (;;) {
    const std::string line = source.ReadLine(kSmtpReplyLine);
    const bool valid = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' &&
                       line[1] <= '9' && line[2] >= '0' && line[2] <= '9' &&
                       (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (!valid)
      ThrowMailError(kErrMailFailure, "the server's answer is not SMTP (" + Printed(line, 100) + ")");
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // Zero can mean "no line yet" because a valid code is at least 200.
    if (reply.code == 0)
      reply.code = code;
    else if (code != reply.code)
      ThrowMailError(kErrMailFailure,
                     "the server's reply changed its code part way (" + Printed(line, 100) + ")");
    // Past this size lines are still read but no longer stored, so the connection stands at the
    // end of the reply. The extra 1 per line makes empty lines count as well.
    if (kept < kSmtpKeptReply) {
      reply.lines.push_back(line.size() > 4 ? line.substr(4, kKeptLineLength) : std::string());
      kept += reply.lines.back().size() + 1;
    }
    // "250-" announces another line; "250 " or a bare "250" is the last.
    if (line.size() == 3 || line[3] == ' ')
      return reply;
  }
}

std::string SmtpReply::Text() const {
  std::string text = std::to_string(code);
  for (std::size_t i = 0; i < lines.size() && i < kShownReplyLines; ++i)
    text += (i == 0 ? " " : " / ") + Printed(lines[i], 200);
  return text;
}

bool SmtpReply::Offers(std::string_view keyword) const {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() >= keyword.size() &&
        std::equal(keyword.begin(), keyword.end(), line.begin(),
                   [](char a, char b) { return a == RaiseAscii(b); }) &&
        (line.size() == keyword.size() || line[keyword.size()] == ' ' || line[keyword.size()] == '=')) {
      return true;
    }
  }
  return false;
}

std::string WithCrlfLineEnds(std::string_view message) {
  std::string wire;
  wire.reserve(message.size() + message.size() / 30 + 2);
  AppendLines(wire, message, false);
  return wire;
}

std::string SmtpData(std::string_view message) {
  std::string data;
  data.reserve(message.size() + message.size() / 30 + 5);
  // The closing dot counts only on a line of its own, so an unfinished last line is ended first.
  if (!AppendLines(data, message, true))
    data += "\r\n";
  data += ".\r\n";
  return data;
}

std::string SmtpCommand(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos)
    ThrowMailError(kErrMailFailure, "an SMTP command holds a line end");
  return std::string(line) + "\r\n";
}

std::string SmtpBase64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the NUL that `EVP_EncodeBlock` writes:
  // 5 bytes need 8 + 1. The resize below drops that NUL.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(std::max(written, 0)));
  return text;
}

}  // namespace swmail::mail
