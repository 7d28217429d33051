/*
 * Turns POP3 answers into a status or a text block, and builds the command lines that ask for
 * them. Status text is a view into the caller's line, so that line must outlive it.
 */
#include "mailwire/pop3_wire.hpp"

#include <algorithm>

#include "swmail/error.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {

std::optional<Pop3Status> ParsePop3Status(std::string_view line) noexcept {
  Pop3Status status;
  std::size_t word = 0;
  if (line.substr(0, 3) == "+OK") {
    status.ok = true;
    word = 3;
  } else if (line.substr(0, 4) == "-ERR") {
    word = 4;
  } else {
    return std::nullopt;
  }
  // A bare "+OK" gives 4 against a size of 3; without the clamp `substr` would throw out of a
  // noexcept function.
  status.text = line.substr(std::min(line.size(), word + 1));
  return status;
}

std::string ReadPop3Lines(AnswerSource& source, std::size_t limit) {
  std::string text;
  for (;;) {
    std::string line;
    try {
      line = source.ReadLine(limit - std::min(limit, text.size()));
    } catch (const Error& e) {
      if (e.Number() != kErrMailFailure)
        throw;
      ThrowMailError(kErrMailInvalidMessage, "the answer is larger than " + std::to_string(limit) + " bytes");
    }
    // Tested before the dot comes off, so a doubled ".." stays text.
    if (line == ".")
      return text;
    const std::size_t skip = !line.empty() && line[0] == '.' ? 1 : 0;
    // With limit 10 and 5 bytes held, "..ab" adds 3 + 2 and just fits.
    if (text.size() + line.size() - skip + 2 > limit)
      ThrowMailError(kErrMailInvalidMessage, "the answer is larger than " + std::to_string(limit) + " bytes");
    text.append(line, skip, std::string::npos);
    text += "\r\n";
  }
}

std::string Pop3Command(std::string_view verb, std::string_view argument) {
  if (argument.find_first_of("\r\n") != std::string_view::npos)
    ThrowMailError(kErrMailFailure, "a POP3 argument holds a line end");
  std::string line(verb);
  if (!argument.empty())
    line.append(" ").append(argument);
  return line + "\r\n";
}

}  // namespace swmail::mail
