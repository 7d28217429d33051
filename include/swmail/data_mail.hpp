// SWMail: the data-mail format, the mails in which one installation sends its data to another.
//
// A transfer is the data of one send, cut into parts of `kDataMailPartBytes` bytes (the last one holds the
// rest, 1 to `kDataMailPartBytes` bytes). Each part travels as one mail:
//   subject     "SWEv<version>-ID<sender, 4 digits>-{<transfer GUID>}(<part>/<count>)",
//               for example "SWEv7.5-ID0042-{0A1B...}(2/3)"
//   note text   one space
//   attachment  exactly one, application/octet-stream, shown as "[SWEv<version> data file]", holding the
//               part's bytes unchanged
// The receiver knows a data mail by its subject alone: a subject with anything before "SWEv" or after the
// closing ")" (a forwarded "Fwd: ..." or replied "RE: ..." mail) is not one.
//
// Sender proof, by choice of both sides: a data mail may carry the header `kDataMailTagHeader` with a keyed
// tag (HMAC-SHA-256 under a key both installations hold) over its subject and its attachment's bytes. A
// receiver without the key reads such a mail as any other; one with the key takes only mails whose tag
// checks out.
//
// Everything here is pure text work: no I/O, no events, safe on any thread. The readers never throw: a
// subject they cannot read gives "" or 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "swmail/export.hpp"
#include "swmail/host.hpp"

namespace swmail {

/// Bytes of every part of a transfer but the last.
inline constexpr std::size_t kDataMailPartBytes = 512000;
/// The note text of every data mail.
inline constexpr const char* kDataMailNoteText = " ";

/// The subject of part `x` of `n` of transfer `guid` from sender `senderID` with data version `version`.
/// The placeholders of the template are replaced in a fixed order (part, count, version, GUID, sender), each
/// wherever it occurs, so a version holding "x" or "n" comes through unchanged.
SWMAIL_API std::string BuildSubject(std::string_view version, std::int32_t senderID, std::string_view guid,
                                    std::int16_t x, std::int16_t n);

/// True when the subject `BuildSubject(version, senderID, guid, x, n)` reads back as those very values: it
/// is a data-mail subject (`IsDataMailSubject`) whose `ParseDataVersion` is `version`, `ParseSenderID` is
/// `FormatSenderID(senderID)` with `senderID` in 0 to 9999, `ParseTransferGuid` is `guid` (a text in braces
/// with no brace inside), `ParsePartNumber` is `x` and `ParsePartCount` is `n` (1 <= x <= n). A version
/// holding "{", "}", "(", ")" or "-ID" and four digits, for example, does not. Otherwise false, and
/// `problem` (when given) receives which value does not come back.
SWMAIL_API bool SubjectReadsBack(std::string_view version, std::int32_t senderID, std::string_view guid,
                                 std::int16_t x, std::int16_t n, std::string* problem = nullptr) noexcept;

/// The six-character sender field: "ID" and the number in four digits; a number outside 0 to 9999 is
/// written as ID0000.
SWMAIL_API std::string FormatSenderID(std::int32_t senderID);

/// The name shown for the attachment of a data mail of data version `version`: "[SWEv<version> data file]".
SWMAIL_API std::string GetAttachmentName(std::string_view version);

/// True when `subject` as a whole has the form "SWEv*-ID####-{*}(#*/#*)" (* any run of characters, # one
/// decimal digit, every other character itself, letter case counted).
SWMAIL_API bool IsDataMailSubject(std::string_view subject) noexcept;

/// The text from the first "{" to the first "}", both included; "" when there is none.
SWMAIL_API std::string ParseTransferGuid(std::string_view subject) noexcept;
/// The six characters from the first "ID" on (fewer at the end of the subject); "" when there is no "ID".
SWMAIL_API std::string ParseSenderID(std::string_view subject) noexcept;
/// The part number: the text between the first "(" and the first ")" up to its first "/", converted with the
/// host's `ToInteger`; 0 when it cannot be read.
SWMAIL_API std::int16_t ParsePartNumber(std::string_view subject) noexcept;
SWMAIL_API std::int16_t ParsePartNumber(std::string_view subject, HostConversion& conversion) noexcept;
/// The part count: the decimal number that the text after that "/" begins with, converted with `ToInteger`;
/// 0 when it cannot be read.
SWMAIL_API std::int16_t ParsePartCount(std::string_view subject) noexcept;
SWMAIL_API std::int16_t ParsePartCount(std::string_view subject, HostConversion& conversion) noexcept;
/// The data version of a data-mail subject: the text between "SWEv" and the "-" before the sender field;
/// "" when the subject is not a data-mail subject.
SWMAIL_API std::string ParseDataVersion(std::string_view subject) noexcept;

/// The header of a data mail that carries its tag.
inline constexpr const char* kDataMailTagHeader = "X-SWMail-Tag";

/// The tag of a data mail with subject `subject` and attachment `attachment` under `key`: "v1 " and the 64
/// lower-case hexadecimal digits of HMAC-SHA-256 over a fixed label, the subject's length (8 bytes, most
/// significant first), the subject and the attachment's bytes, so that no bytes can move between subject and
/// attachment. `key` must not be empty (else `Error` 5).
SWMAIL_API std::string DataMailTag(std::span<const std::uint8_t> key, std::string_view subject,
                                   std::span<const std::uint8_t> attachment);

/// True when `tag` (white space around it ignored, hexadecimal digits in either case) is the tag of that
/// subject and attachment under `key`; the digests are compared in constant time. False for an empty key
/// and for a tag of another form or version.
SWMAIL_API bool VerifyDataMailTag(std::span<const std::uint8_t> key, std::string_view subject,
                                  std::span<const std::uint8_t> attachment, std::string_view tag) noexcept;

/// Sixteen bytes for a new GUID; returns false when none can be made.
using GuidSource = std::function<bool(std::array<std::uint8_t, 16>& bytes)>;

/// Fills `bytes` from the system's random source; false when it fails.
SWMAIL_API bool SystemGuidSource(std::array<std::uint8_t, 16>& bytes) noexcept;

/// A new transfer GUID: a random (version 4) GUID in the registry text form, 38 characters with the braces,
/// upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12. The bytes come from `source` (the system's
/// random source when empty), with the version and variant bits set; "" when the source fails.
SWMAIL_API std::string NewTransferGuid(const GuidSource& source = {});

}  // namespace swmail
