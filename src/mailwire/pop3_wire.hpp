// The POP3 wire: the status of an answer, multi-line answers, and command lines. No I/O here: the reader
// takes an `AnswerSource` (a live link, or bytes in memory).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mailwire/mail_link.hpp"

namespace swmail::mail {

/// The status of an answer's first line.
struct Pop3Status {
  bool ok = false;        ///< "+OK"; false for "-ERR"
  std::string_view text;  ///< what follows the status word and its space
};
/// The status `line` gives; none for a line that starts with neither "+OK" nor "-ERR".
std::optional<Pop3Status> ParsePop3Status(std::string_view line) noexcept;

/// The lines of a multi-line answer up to the line ".", each ended by CRLF, with the dot that the server
/// doubled at a line start taken off. More than `limit` bytes is error 32006 (the rest is not read); an
/// answer cut off before its "." is 32014, never a shorter message.
std::string ReadPop3Lines(AnswerSource& source, std::size_t limit);

/// The command line "VERB" or "VERB argument" with its CRLF. The argument must hold no line end.
std::string Pop3Command(std::string_view verb, std::string_view argument = {});

}  // namespace swmail::mail
