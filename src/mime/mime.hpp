// MIME messages of the mail controls, built and parsed with GMime 3.
//
// Nothing here touches a store or a file: texts and bytes in, texts and bytes out. Failures are mail errors
// (swmail/mail_errors.hpp): 32006 for a message that cannot be parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swmail/byte_array.hpp"

namespace swmail::mail {

/// Initialises GMime once per process; safe to call from any thread, any number of times.
void EnsureMimeInitialized();

/// A recipient of an outgoing message. `kind`: 1 to, 2 copy, 3 blind copy (not written into the headers).
struct MimeRecipient {
  std::string address;
  std::string display_name;
  int kind = 1;
};

/// An attachment of an outgoing message: the name the mail gives it and its bytes.
struct MimeAttachment {
  std::string name;
  ByteArray bytes;
};

/// A header line of our own on an outgoing message.
struct MimeHeader {
  std::string name;
  std::string value;
};

/// Everything an outgoing message is made of.
struct OutgoingMail {
  std::string from;
  std::vector<MimeRecipient> recipients;
  std::string subject;
  std::string note_text;
  std::vector<MimeAttachment> attachments;
  /// Extra header lines, written after the standard ones in this order; each must pass `CheckExtraHeader`.
  std::vector<MimeHeader> headers;
};

/// Throws 32001 unless `name` may name an extra header line (an RFC 5322 field name: 1 to 76 printable
/// ASCII characters without ':' or space, and none of the headers the message builds itself: From, To, Cc,
/// Bcc, Subject, Date, Message-ID, MIME-Version or Content-*), and `value` is printable ASCII (tabs allowed)
/// of at most 900 bytes, without CR or LF.
void CheckExtraHeader(std::string_view name, std::string_view value);

/// The MIME text (LF line ends) of `mail`: From, To, Cc, Subject (RFC 2047 encoded where needed), Date,
/// Message-ID and MIME-Version; the note text as a text/plain part in UTF-8; each attachment as an
/// application/octet-stream part in base64 with its name as the filename (RFC 2231 encoded where needed), all
/// in one multipart/mixed (also without attachments, so that the note text keeps its exact end). Line breaks
/// and other control characters in header texts (subject, display names, attachment names) become spaces, so
/// that no text can add a header line. Texts must be UTF-8; invalid sequences are replaced. The extra headers
/// follow the standard ones (32001 for one that `CheckExtraHeader` refuses).
std::string BuildMimeMessage(const OutgoingMail& mail);

/// An attachment of a parsed message: its name after `SanitizeAttachmentName` and its decoded bytes.
struct ParsedAttachment {
  std::string name;
  ByteArray bytes;
};

/// What the controls read from an incoming message.
struct ParsedMessage {
  std::string subject;
  std::string note_text;
  std::vector<ParsedAttachment> attachments;
};

/// The decoded subject ("" when there is none) of a header block. `label` names the message in the error.
/// Throws 32006 for a block that is not a MIME header, and for a block cut before its blank line (as a
/// header longer than the read limit is) that holds no Subject line.
std::string ParseSubject(std::string_view header, std::string_view label);

/// The value of the first header line called `name` (letter case not counted) of a header block, unfolded
/// and without leading and trailing white space; none when the block has no such line. A block cut before
/// its blank line is read as far as it goes. Throws 32006 for a block that is not a MIME header.
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name,
                                       std::string_view label);

/// Whether a header block ends with its blank line (else it was cut short).
bool EndsWithBlankLine(std::string_view header) noexcept;

/// The header block at the start of a whole message: up to and including its first empty line (all of
/// `text` when it has none).
std::string_view HeaderBlockOf(std::string_view text) noexcept;

/// The time of the "Date:" header of a header block, in seconds since 1970 (UTC); -1 when there is none or
/// it cannot be read. Never throws.
std::int64_t ParseDate(std::string_view header) noexcept;

/// What reading one incoming message may cost, far beyond what a real mail needs: passing a limit is an
/// error (32006) for that message only.
struct MimeLimits {
  /// Parts (leaves and multiparts alike); counted from the boundary lines before the message is parsed.
  std::size_t max_parts = 10000;
  /// Multiparts and embedded messages inside each other.
  int max_depth = 64;
  /// The body text and the attachments, decoded, together.
  std::uint64_t max_decoded_bytes = std::uint64_t{256} << 20;
};

/// Parses a whole message. The body text is the first text part that is not marked as an attachment (inside a
/// multipart/alternative, its other text renderings are not attachments); every other leaf part, and every
/// embedded message, is an attachment, in order. Throws 32006 for a message that is not MIME or is malformed
/// (no header, a multipart without a boundary or without its closing boundary, an invalid header name,
/// nesting too deep) or that passes one of `limits`.
ParsedMessage ParseMessage(std::string_view text, std::string_view label, const MimeLimits& limits = {});

/// The name an attachment may be shown under: only the part after the last '/' or '\', without control
/// characters, without leading dots and spaces or trailing spaces, at most 200 bytes of valid UTF-8;
/// "attachment" when nothing is left.
std::string SanitizeAttachmentName(std::string_view name);

}  // namespace swmail::mail
