/*
 * Turns mail into MIME text and back with GMime, keeping its state in memory. Building goes from
 * an OutgoingMail through checked and flattened header texts to a multipart/mixed tree, which is
 * then written out as a string. Reading a whole message counts its parts on the raw text, lets
 * GMime build the tree, then walks that tree once to collect a body text and attachments under a
 * shared size total. Header blocks are read on their own, through a plain text scan where one
 * suffices and otherwise through the same parser. GMime must be initialised before its objects are
 * made, so the building and parsing paths do that first.
 */
#include "mime/mime.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "swmail/mail_errors.hpp"
#include "swmail/text.hpp"

namespace swmail::mail {
namespace {

// Owns one reference of a GObject.
template <class T>
class GRef {
 public:
  // Takes over the caller's reference and adds none of its own, so it fits the fresh objects that
  // GMime constructors return. A borrowed pointer, such as a child of a multipart, must not be put
  // in here, or it would be released twice.
  explicit GRef(T* object = nullptr) noexcept : object_(object) {}
  ~GRef() {
    if (object_ != nullptr)
      g_object_unref(object_);
  }
  // The source is left null, so its destructor releases nothing; this is what lets Construct hand
  // a message out by value.
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef& operator=(GRef&&) = delete;
  T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_;
};

// Owns a string allocated by GLib.
class GText {
 public:
  explicit GText(char* text) noexcept : text_(text) {}
  // g_free accepts null, so no test is needed here, unlike g_object_unref in GRef.
  ~GText() { g_free(text_); }
  GText(const GText&) = delete;
  GText& operator=(const GText&) = delete;
  const char* get() const noexcept { return text_; }
  std::string str() const { return text_ != nullptr ? std::string(text_) : std::string(); }

 private:
  char* text_;
};

// Valid UTF-8 of `text` (invalid sequences replaced by U+FFFD).
std::string ValidUtf8(std::string_view text) {
  // Given a length, g_utf8_validate also rejects a NUL inside the text, so such a text goes
  // through the repair below. The result therefore holds no NUL and can be passed on with c_str()
  // without being cut short.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::string(text);
  GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid.str();
}

// A header text on one line: CR, LF and the other control characters (tab kept) become spaces.
std::string HeaderText(std::string_view text) {
  std::string clean = ValidUtf8(text);
  for (char& c : clean) {
    const auto u = static_cast<unsigned char>(c);
    // Testing single bytes is enough: in UTF-8 the bytes of a multi-byte character are all 0x80 or
    // above, so none can be taken for a control character. A CRLF becomes two spaces, and the
    // length stays the same.
    if ((u < 0x20 && u != '\t') || u == 0x7f)
      c = ' ';
  }
  return clean;
}

// The stream keeps ownership of the array, so the bytes are copied out before the caller's GRef
// releases the stream.
std::string StreamBytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string DomainOf(const std::string& address) {
  const auto at = address.rfind('@');
  if (at == std::string::npos || at + 1 == address.size())
    return "localhost";
  return address.substr(at + 1);
}

// A memory stream over a copy of `size` bytes at `data`; GMime takes no buffer for zero bytes, so an empty
// one (an empty attachment, an empty text) is a new empty stream.
GMimeStream* MemoryStream(const void* data, std::size_t size) {
  if (size == 0)
    return g_mime_stream_mem_new();
  return g_mime_stream_mem_new_with_buffer(static_cast<const char*>(data), size);
}

// Returns a new reference that the caller must own. The text has to be set before the encoding is
// chosen, because GMime picks the best encoding by looking at the content; the 7-bit constraint
// keeps the written part within ASCII.
GMimeObject* TextPart(const std::string& text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
  g_mime_text_part_set_text(part, ValidUtf8(text).c_str());
  g_mime_part_set_content_encoding(GMIME_PART(part), g_mime_part_get_best_content_encoding(
                                                         GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
  return GMIME_OBJECT(part);
}

// Returns a new reference that the caller must own. The part keeps its own reference to the
// wrapper, and the wrapper one to the stream, so the two local GRefs may let go at the end.
GMimeObject* AttachmentPart(const MimeAttachment& attachment) {
  GMimePart* part = g_mime_part_new_with_type("application", "octet-stream");
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  g_mime_part_set_filename(part, HeaderText(attachment.name).c_str());
  GRef<GMimeStream> stream(MemoryStream(attachment.bytes.data(), attachment.bytes.size()));
  // DEFAULT tells GMime that the stream holds the raw bytes. The base64 set on the part further
  // down is the encoding applied when the message is written; naming base64 here would make GMime
  // treat the raw bytes as already encoded.
  GRef<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.get());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return GMIME_OBJECT(part);
}

// Parser warnings that make a message unusable. `header_only`: only a header block was given, so a missing
// body is no fault.
bool IsFatal(GMimeParserWarning code, bool header_only) {
  switch (code) {
    case GMIME_CRIT_INVALID_HEADER_NAME:
    case GMIME_CRIT_CONFLICTING_HEADER:
    case GMIME_CRIT_CONFLICTING_PARAMETER:
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
    case GMIME_CRIT_NESTING_OVERFLOW:
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
      return true;
    case GMIME_WARN_MALFORMED_MULTIPART:
    case GMIME_WARN_TRUNCATED_MESSAGE:
    case GMIME_WARN_MALFORMED_MESSAGE:
      return !header_only;
    // Codes not listed above are tolerated, and the message is used as the parser understood it.
    default:
      return false;
  }
}

// Gives a reason for each code that IsFatal can accept. A code added there without a case here is
// reported as "malformed message".
const char* WarningText(GMimeParserWarning code) {
  switch (code) {
    case GMIME_CRIT_INVALID_HEADER_NAME:
      return "invalid header";
    case GMIME_CRIT_CONFLICTING_HEADER:
      return "conflicting headers";
    case GMIME_CRIT_CONFLICTING_PARAMETER:
      return "conflicting header parameters";
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
      return "multipart without a boundary";
    case GMIME_CRIT_NESTING_OVERFLOW:
      return "parts nested too deeply";
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
      return "part without headers or content";
    case GMIME_WARN_MALFORMED_MULTIPART:
      return "malformed multipart";
    case GMIME_WARN_TRUNCATED_MESSAGE:
      return "truncated message";
    case GMIME_WARN_MALFORMED_MESSAGE:
      return "malformed message";
    default:
      return "malformed message";
  }
}

// Carries state between Construct and the parser's callback: Construct sets header_only before
// parsing, and reads the other two fields afterwards. `first` has a meaning only once `fatal` is
// true.
struct ParseFaults {
  bool header_only = false;
  bool fatal = false;
  GMimeParserWarning first = GMIME_WARN_MALFORMED_MESSAGE;
};

// Runs inside GMime's C code, so it only records the fault and throws nothing; Construct turns the
// record into an error once the parser has returned. Later faults don't replace the first, which
// is usually the cause of the others.
void OnParserWarning(gint64, GMimeParserWarning code, const gchar*, gpointer data) {
  auto* faults = static_cast<ParseFaults*>(data);
  if (!faults->fatal && IsFatal(code, faults->header_only)) {
    faults->fatal = true;
    faults->first = code;
  }
}

[[noreturn]] void ThrowInvalid(std::string_view label, std::string_view reason) {
  std::string detail(label);
  detail += ": ";
  detail += reason;
  ThrowMailError(kErrMailInvalidMessage, detail);
}

// GMimeParserOptions is no GObject and has its own free function, so GRef cannot hold it.
class ParserOptions {
 public:
  ParserOptions() : options_(g_mime_parser_options_new()) {}
  ~ParserOptions() { g_mime_parser_options_free(options_); }
  ParserOptions(const ParserOptions&) = delete;
  ParserOptions& operator=(const ParserOptions&) = delete;
  GMimeParserOptions* get() const noexcept { return options_; }

 private:
  GMimeParserOptions* options_;
};

// Counts the parts of a message from its text, without building it: every boundary that a header declares
// ("boundary=" followed by a token or a quoted text, anywhere in the text) and every line that opens or
// closes a part of one of them. Throws 32006 once the count passes `max_parts`, so that a crafted message
// of millions of tiny parts is refused before the parser builds them.
void CheckPartCount(std::string_view text, std::size_t max_parts, std::string_view label) {
  const auto too_many = [&] {
    ThrowInvalid(label, "too many parts (more than " + std::to_string(max_parts) + ")");
  };
  // The views point into `text`, so no boundary is copied. A boundary declared twice is held once.
  std::unordered_set<std::string_view> boundaries;
  constexpr std::string_view kKey = "boundary=";
  for (std::size_t at = 0; at + kKey.size() <= text.size(); ++at) {
    at = text.find('=', at);
    if (at == std::string_view::npos || at + 1 < kKey.size())
      break;
    // Compares the nine bytes that end at this '=', ignoring letter case: for an '=' at index 20
    // these are indexes 12 to 20, so "Boundary=" matches as well.
    if (g_ascii_strncasecmp(text.data() + at + 1 - kKey.size(), kKey.data(), kKey.size()) != 0)
      continue;
    std::size_t begin = at + 1, end = begin;
    // A quoted boundary runs to the next quote, or to the end of the text when there is none, and
    // may contain spaces. An unquoted one ends at white space or ';', and also at a NUL, since
    // strchr finds its own terminator.
    if (begin < text.size() && text[begin] == '"') {
      end = text.find('"', ++begin);
      if (end == std::string_view::npos)
        end = text.size();
    } else {
      while (end < text.size() && std::strchr(" \t\r\n;", text[end]) == nullptr)
        ++end;
    }
    if (end > begin)
      boundaries.insert(text.substr(begin, end - begin));
    // Checked inside the loop so that the set cannot grow past max_parts + 1 entries.
    if (boundaries.size() > max_parts)
      too_many();
  }
  // With no boundary known, no line can count as a delimiter, so the second pass would find
  // nothing.
  if (boundaries.empty())
    return;
  std::size_t delimiters = 0;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t next = text.find('\n', line);
    if (next == std::string_view::npos)
      next = text.size();
    if (next - line > 2 && text[line] == '-' && text[line + 1] == '-') {
      std::string_view rest = text.substr(line + 2, next - line - 2);
      // Drops the CR of a CRLF line end and any padding after the boundary, so that both kinds of
      // line end compare equal to the declared text.
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t'))
        rest.remove_suffix(1);
      // For the boundary "b1", the line "--b1" leaves "b1" and matches directly, and "--b1--"
      // leaves "b1--", which matches without its last two dashes. A multipart of two parts thus
      // has three such lines and counts as 3: with max_parts 2 it is refused, with 3 it passes.
      // The direct test comes first, so a boundary that itself ends in "--" is also recognised.
      if (boundaries.count(rest) != 0 || (rest.size() > 2 && rest.substr(rest.size() - 2) == "--" &&
                                          boundaries.count(rest.substr(0, rest.size() - 2)) != 0)) {
        // A part costs one opening line; the closing line of a multipart stands for the multipart itself.
        if (++delimiters > max_parts)
          too_many();
      }
    }
    line = next + 1;
  }
}

// Parses `text` into a message, or throws 32006.
GRef<GMimeMessage> Construct(std::string_view text, bool header_only, std::string_view label) {
  // Must come before the first GMime call below.
  EnsureMimeInitialized();
  ParseFaults faults;
  faults.header_only = header_only;
  ParserOptions options;
  // The options keep the address of `faults`, which therefore has to stay in place until the
  // parser has finished.
  g_mime_parser_options_set_warning_callback(options.get(), OnParserWarning, &faults);
  GRef<GMimeStream> stream(MemoryStream(text.data(), text.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // Makes the parser read the stream as one single message, not as a mailbox file of several.
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!message)
    ThrowInvalid(label, text.empty() ? "empty message" : "not a MIME message");
  // GMime may return a message even after a serious fault, so a non-null result isn't enough and
  // the recorded faults decide.
  if (faults.fatal)
    ThrowInvalid(label, WarningText(faults.first));
  // Callers that parse a whole message rely on this test: ParseMessage passes the MIME part to the
  // walker without testing it for null.
  if (!header_only && g_mime_message_get_mime_part(message.get()) == nullptr)
    ThrowInvalid(label, "no content");
  return message;
}

// HeaderText is applied to the decoded subject, so a line break hidden in an encoded word also
// becomes a space. A message without a subject gives an empty string.
std::string SubjectOf(GMimeMessage* message) {
  const char* subject = g_mime_message_get_subject(message);
  return subject != nullptr ? HeaderText(subject) : std::string();
}

// A part without a Content-Disposition header doesn't count as an attachment. The disposition
// belongs to the object and isn't released here.
bool IsAttachmentDisposition(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

// Accepts any text subtype, so text/html can become the body too; WalkMultipart prefers text/plain
// where it has a choice.
bool IsBodyCandidate(GMimeObject* object) {
  return GMIME_IS_TEXT_PART(object) && !IsAttachmentDisposition(object);
}

ByteArray ToBytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return ByteArray(bytes->data, bytes->data + bytes->len);
}

// The parameter `name` of the header `header` of `object` as the raw header gives it, with every encoded
// NUL ("%00" of an extended parameter) dropped as the other control characters are, instead of cutting the
// decoded name short there.
std::optional<std::string> ParameterWithoutNul(GMimeObject* object, const char* header, const char* name) {
  const char* raw = g_mime_object_get_header(object, header);
  // None here means that nothing needs repair, and FileNameOf goes on to GMime's own reading of
  // the name.
  if (raw == nullptr || g_strrstr(raw, "%00") == nullptr)
    return std::nullopt;
  std::string fixed(raw);
  // Searches from the start again after each removal, because the joined ends can form a new
  // "%00": "%0%000" first becomes "%00" and then an empty string.
  for (std::size_t at; (at = fixed.find("%00")) != std::string::npos;)
    fixed.erase(at, 3);
  std::optional<std::string> value;
  // Each of the two headers has its own GMime parser. The parameter found belongs to `parsed`, so
  // it is copied into `value` before `parsed` is released.
  if (g_ascii_strcasecmp(header, "Content-Disposition") == 0) {
    GRef<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(nullptr, fixed.c_str()));
    const char* found = parsed ? g_mime_content_disposition_get_parameter(parsed.get(), name) : nullptr;
    if (found != nullptr)
      value = found;
  } else {
    GRef<GMimeContentType> parsed(g_mime_content_type_parse(nullptr, fixed.c_str()));
    const char* found = parsed ? g_mime_content_type_get_parameter(parsed.get(), name) : nullptr;
    if (found != nullptr)
      value = found;
  }
  return value;
}

// The file name a part gives itself: the disposition's "filename", else the content type's "name".
std::string FileNameOf(GMimePart* part) {
  GMimeObject* object = GMIME_OBJECT(part);
  if (auto name = ParameterWithoutNul(object, "Content-Disposition", "filename"))
    return *name;
  if (auto name = ParameterWithoutNul(object, "Content-Type", "name"))
    return *name;
  // GMime's function itself falls back from the disposition's "filename" to the content type's
  // "name". A part with neither gives an empty name, which SanitizeAttachmentName turns into
  // "attachment".
  const char* name = g_mime_part_get_filename(part);
  return name != nullptr ? name : "";
}

// Fills one ParsedMessage from one tree, depth first, so attachments keep the order they have in
// the message. It holds references to the output and the limits and a view of the label, which
// must all outlive it. The body flag and the size total build up over the walk, so each message
// needs a new walker.
class TreeWalker {
 public:
  TreeWalker(ParsedMessage& out, std::string_view label, const MimeLimits& limits)
      : out_(out), label_(label), limits_(limits) {}

  void Walk(GMimeObject* object, int depth) {
    // The root has depth 0 and leaves count too: with the default limit of 64, an object at depth
    // 64 is accepted and one at depth 65 is refused.
    if (depth > limits_.max_depth)
      ThrowInvalid(label_, "parts nested too deeply");
    if (GMIME_IS_MULTIPART(object)) {
      WalkMultipart(GMIME_MULTIPART(object), depth);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      AddEmbeddedMessage(GMIME_MESSAGE_PART(object));
    } else if (GMIME_IS_PART(object)) {
      // Only the first candidate becomes the body. Text parts met later in an ordinary multipart
      // are kept as attachments, so their content isn't lost.
      if (!body_found_ && IsBodyCandidate(object)) {
        TakeBody(GMIME_TEXT_PART(object));
      } else {
        AddPart(GMIME_PART(object));
      }
    }
  }

 private:
  // The children are borrowed from the multipart and so are not wrapped in GRef.
  void WalkMultipart(GMimeMultipart* multipart, int depth) {
    const int count = g_mime_multipart_get_count(multipart);
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(multipart));
    const bool alternative = type != nullptr && g_mime_content_type_is_type(type, "multipart", "alternative");
    if (!alternative) {
      for (int i = 0; i < count; ++i)
        Walk(g_mime_multipart_get_part(multipart, i), depth + 1);
      return;
    }
    // The renderings of one body: the plain text one (else the first text one) is the body, the other text
    // renderings are not attachments.
    GMimeObject* chosen = nullptr;
    // The first pass looks for text/plain only, so it wins even when an HTML rendering stands
    // before it.
    for (int i = 0; i < count && chosen == nullptr; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      GMimeContentType* child_type = g_mime_object_get_content_type(child);
      if (IsBodyCandidate(child) && g_mime_content_type_is_type(child_type, "text", "plain"))
        chosen = child;
    }
    // Runs only if the first pass chose nothing, since the loop condition tests `chosen`.
    for (int i = 0; i < count && chosen == nullptr; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      if (IsBodyCandidate(child))
        chosen = child;
    }
    if (chosen != nullptr && !body_found_)
      TakeBody(GMIME_TEXT_PART(chosen));
    // Comes after TakeBody, so that text inside a nested multipart cannot become the body ahead of
    // the chosen rendering. Children that are no text renderings, such as a multipart/related with
    // images, are walked as usual, which keeps their files.
    for (int i = 0; i < count; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      if (child == chosen || IsBodyCandidate(child))
        continue;
      Walk(child, depth + 1);
    }
  }

  void TakeBody(GMimeTextPart* part) {
    // Set even when GMime returns no text, so an empty body still counts as the body and a later
    // text part doesn't take its place. This is why a flag is used and not a test for an empty
    // note_text.
    body_found_ = true;
    GText text(g_mime_text_part_get_text(part));
    out_.note_text = text.get() != nullptr ? ValidUtf8(text.get()) : std::string();
    CountDecoded(out_.note_text.size());
  }

  // Adds one decoded part to the total for the whole message. Exactly the limit still passes: with
  // the default of 256 << 20, 268435456 bytes are accepted and one more is refused.
  void CountDecoded(std::size_t bytes) {
    decoded_ += bytes;
    if (decoded_ > limits_.max_decoded_bytes) {
      ThrowInvalid(label_, "its parts are larger than " + std::to_string(limits_.max_decoded_bytes) +
                               " bytes decoded");
    }
  }

  void AddPart(GMimePart* part) {
    ParsedAttachment attachment;
    attachment.name = SanitizeAttachmentName(FileNameOf(part));
    GRef<GMimeStream> stream(g_mime_stream_mem_new());
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    // Writing the wrapper to a stream undoes the transfer encoding, so the stream receives the
    // decoded bytes. A part without content skips this and becomes an attachment of zero bytes.
    if (content != nullptr && g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0) {
      ThrowInvalid(label_, "an attachment cannot be decoded");
    }
    attachment.bytes = ToBytes(stream.get());
    CountDecoded(attachment.bytes.size());
    out_.attachments.push_back(std::move(attachment));
  }

  // A message part is no GMimePart, so FileNameOf cannot be used and the name comes from the
  // generic object parameters. The embedded message is written out as MIME text, with its inner
  // encodings left as they are, and kept as one attachment. Its own parts are not walked, so its
  // text can never become the body.
  void AddEmbeddedMessage(GMimeMessagePart* part) {
    ParsedAttachment attachment;
    const char* name = g_mime_object_get_content_disposition_parameter(GMIME_OBJECT(part), "filename");
    if (name == nullptr)
      name = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "name");
    attachment.name = SanitizeAttachmentName(name != nullptr ? name : "");
    GRef<GMimeStream> stream(g_mime_stream_mem_new());
    GMimeMessage* embedded = g_mime_message_part_get_message(part);
    if (embedded != nullptr &&
        g_mime_object_write_to_stream(GMIME_OBJECT(embedded), nullptr, stream.get()) < 0) {
      ThrowInvalid(label_, "an embedded message cannot be written");
    }
    attachment.bytes = ToBytes(stream.get());
    CountDecoded(attachment.bytes.size());
    out_.attachments.push_back(std::move(attachment));
  }

  ParsedMessage& out_;
  std::string_view label_;
  const MimeLimits& limits_;
  // Running total of the body and attachment bytes, with the same 64-bit width as the limit it is
  // compared to.
  std::uint64_t decoded_ = 0;
  bool body_found_ = false;
};

// A header block that ends with its blank line: `header` as it is, or with one added when it was cut.
std::string CompleteHeaderBlock(std::string_view header, bool& cut) {
  std::string block(header);
  // Looks for a blank line anywhere, not only at the end, so a block followed by body text also
  // counts as complete.
  cut = block.find("\n\n") == std::string::npos && block.find("\r\n\r\n") == std::string::npos;
  // "Subject: a" becomes "Subject: a\n\n": the first line feed ends a line that may have been cut
  // in the middle, the second makes the blank line that closes the header.
  if (cut)
    block += "\n\n";
  return block;
}

std::string Trimmed(std::string_view text) {
  return std::string(TrimmedText(text, " \t\r\n"));
}

// The subject of a header block of Subject and Date lines alone, each at most once, in printable ASCII, not
// folded, the subject without encoded words, the block ending with its blank line: what a listing reads
// ahead. The parser would give the same, so such a block is read without it (a listing's scan reads many
// thousands). None for any other block.
std::optional<std::string> PlainListedSubject(std::string_view header) {
  std::optional<std::string_view> subject;
  bool dated = false;
  for (std::size_t at = 0;;) {
    const std::size_t end = header.find('\n', at);
    if (end == std::string_view::npos)
      return std::nullopt;  // cut short
    std::string_view line = header.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty()) {
      // Anything after the blank line means this is more than a header block, so the decision is
      // left to the parser.
      if (at != header.size())
        return std::nullopt;
      break;
    }
    const bool plain =
        std::all_of(line.begin(), line.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
    // A folded continuation line needs no test of its own: it either has no colon or has a name
    // that starts with white space, and so matches neither name below.
    const std::size_t colon = line.find(':');
    if (!plain || colon == std::string_view::npos)
      return std::nullopt;
    const std::string name(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    // A second Subject, or one with an encoded word, fails this test and ends in the last branch,
    // which hands the block to the parser. The same goes for a second Date and for any other
    // header.
    if (g_ascii_strcasecmp(name.c_str(), "Subject") == 0 && !subject &&
        value.find("=?") == std::string_view::npos)
      subject = value;
    else if (g_ascii_strcasecmp(name.c_str(), "Date") == 0 && !dated)
      dated = true;
    else
      return std::nullopt;
  }
  // The block is known to be complete here, so an absent Subject line truly means an empty
  // subject, not an unknown one.
  if (!subject)
    return std::string();
  return std::string(TrimmedText(*subject, " \t"));
}

}  // namespace

void CheckExtraHeader(std::string_view name, std::string_view value) {
  constexpr std::size_t kMaxName = 76, kMaxValue = 900;
  const bool nameChars = std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
  });
  // The empty name needs its own test because all_of is true for an empty range.
  if (name.empty() || name.size() > kMaxName || !nameChars)
    ThrowMailError(kErrMailFailure, "\"" + std::string(name) + "\" is not a header name");
  // Header names ignore letter case, so the comparison below is made in lower case: "SUBJECT" is
  // refused just as "Subject" is.
  const std::string lower = [&] {
    std::string text(name);
    for (char& c : text)
      c = g_ascii_tolower(c);
    return text;
  }();
  constexpr std::string_view kBuilt[] = {"from",    "to",   "cc",         "bcc",
                                         "subject", "date", "message-id", "mime-version"};
  // rfind with position 0 matches only at the start, which makes it a prefix test:
  // "Content-Language" is refused, "X-Content-Note" is not.
  if (std::find(std::begin(kBuilt), std::end(kBuilt), lower) != std::end(kBuilt) ||
      lower.rfind("content-", 0) == 0) {
    ThrowMailError(kErrMailFailure, "the header " + std::string(name) + " is made by the message itself");
  }
  // CR and LF fall outside this range, so a value cannot end its line and start another header. An
  // empty value is accepted.
  const bool valueChars = std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || c == '\t';
  });
  if (value.size() > kMaxValue || !valueChars) {
    ThrowMailError(kErrMailFailure, "the value of the header " + std::string(name) +
                                        " is not one line of printable ASCII of at most 900 bytes");
  }
}

void EnsureMimeInitialized() {
  // Callers that arrive while the first one is still initialising wait until it has finished, so
  // none goes on with GMime half set up.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string BuildMimeMessage(const OutgoingMail& mail) {
  EnsureMimeInitialized();
  GRef<GMimeMessage> message(g_mime_message_new(TRUE));
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, HeaderText(mail.from).c_str());
  for (const MimeRecipient& recipient : mail.recipients) {
    if (recipient.kind != 1 && recipient.kind != 2)
      continue;  // blind copies stay out of the headers
    const std::string name = HeaderText(recipient.display_name);
    const std::string address = HeaderText(recipient.address);
    const bool same = g_ascii_strcasecmp(name.c_str(), address.c_str()) == 0;
    g_mime_message_add_mailbox(message.get(),
                               recipient.kind == 1 ? GMIME_ADDRESS_TYPE_TO : GMIME_ADDRESS_TYPE_CC,
                               name.empty() || same ? nullptr : name.c_str(), address.c_str());
  }
  g_mime_message_set_subject(message.get(), HeaderText(mail.subject).c_str(), "utf-8");
  // A GDateTime is reference counted but is no GObject, so GRef cannot hold it and it is released
  // by hand once the message has the date.
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  GText id(g_mime_utils_generate_message_id(DomainOf(HeaderText(mail.from)).c_str()));
  g_mime_message_set_message_id(message.get(), id.get());
  for (const MimeHeader& header : mail.headers) {
    // Checked before the header is appended: the first refused header throws, and no message is
    // returned.
    CheckExtraHeader(header.name, header.value);
    g_mime_object_append_header(GMIME_OBJECT(message.get()), header.name.c_str(), header.value.c_str(),
                                nullptr);
  }

  // Always a multipart: its boundary ends the text part, so the note text comes back exactly as it was (a
  // message of one text part would gain a line break at its end).
  GRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  GRef<GMimeObject> body(TextPart(mail.note_text));
  // The multipart takes its own reference to what is added, so the GRefs for the body and for each
  // attachment in the loop may release theirs.
  g_mime_multipart_add(mixed.get(), body.get());
  for (const MimeAttachment& attachment : mail.attachments) {
    GRef<GMimeObject> part(AttachmentPart(attachment));
    g_mime_multipart_add(mixed.get(), part.get());
  }
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));

  GRef<GMimeStream> out(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), nullptr, out.get()) < 0) {
    ThrowMailError(kErrMailFailure, "the message cannot be written");
  }
  return StreamBytes(out.get());
}

// Tries PlainListedSubject first and parses only when it gives none. A cut block always takes the
// parser path, because the plain scan accepts only blocks that end with their blank line.
std::string ParseSubject(std::string_view header, std::string_view label) {
  // A header block cut off before its blank line still yields its subject; but without a Subject line it
  // cannot tell an absent subject from one that stands beyond the cut, so it fails rather than reads as
  // empty.
  if (std::optional<std::string> plain = PlainListedSubject(header))
    return std::move(*plain);
  bool cut = false;
  GRef<GMimeMessage> message = Construct(CompleteHeaderBlock(header, cut), true, label);
  // Tests the header itself, since SubjectOf gives an empty string both for no Subject line and
  // for an empty one. "From: a" without a blank line fails here, while "From: a\nSubject: Hi"
  // gives "Hi".
  if (cut && g_mime_object_get_header(GMIME_OBJECT(message.get()), "Subject") == nullptr)
    ThrowInvalid(label, "its header ends before any Subject line (longer than can be read, or cut short)");
  return SubjectOf(message.get());
}

// Unlike ParseSubject, this doesn't fail on a cut block: none can also mean that the line stands
// beyond the cut. Callers that must tell the two apart can ask EndsWithBlankLine.
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name,
                                       std::string_view label) {
  bool cut = false;
  GRef<GMimeMessage> message = Construct(CompleteHeaderBlock(header, cut), true, label);
  const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), std::string(name).c_str());
  if (value == nullptr)
    return std::nullopt;
  return Trimmed(value);
}

bool EndsWithBlankLine(std::string_view header) noexcept {
  return header.ends_with("\n\n") || header.ends_with("\r\n\r\n");
}

// Takes the earlier of the two kinds of blank line. In "A: 1\r\n\r\nx\n\ny" the CRLF pair ends at
// 8 and the LF pair at 11, so the block is the first 8 bytes. The result is a view into `text` and
// lives no longer than it.
std::string_view HeaderBlockOf(std::string_view text) noexcept {
  std::size_t end = text.size();
  for (std::string_view blank : {std::string_view("\n\n"), std::string_view("\r\n\r\n")}) {
    const auto at = text.find(blank);
    if (at != std::string_view::npos)
      end = std::min(end, at + blank.size());
  }
  return text.substr(0, end);
}

// Reads the lines itself without building a message. Joining the value allocates memory and can
// throw, so the catch turns that into -1 and keeps the noexcept promise.
std::int64_t ParseDate(std::string_view header) noexcept {
  try {
    // The value of the first "Date:" line, its folded continuation lines joined on.
    std::string value;
    bool inDate = false;
    std::size_t start = 0;
    while (start < header.size()) {
      auto end = header.find('\n', start);
      if (end == std::string_view::npos)
        end = header.size();
      std::string_view line = header.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      // The header ends here, so a "Date:" line in the body is never taken.
      if (line.empty())
        break;
      const bool folded = line.front() == ' ' || line.front() == '\t';
      if (inDate && folded) {
        // The continuation keeps its leading white space, which separates its words from those of
        // the line before.
        value.append(line);
        continue;
      }
      // A line that isn't folded ends the Date value, so only the first Date header counts.
      if (inDate)
        break;
      if (line.size() >= 5 && g_ascii_strncasecmp(line.data(), "Date:", 5) == 0) {
        inDate = true;
        value.assign(line.substr(5));
      }
    }
    if (!inDate)
      return -1;
    GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
    if (date == nullptr)
      return -1;
    const std::int64_t seconds = g_date_time_to_unix(date);
    g_date_time_unref(date);
    return seconds;
  } catch (...) {
    return -1;
  }
}

// The part count has to come first, as its purpose is to refuse a message before GMime builds a
// tree for it. Any failure throws, so a caller never receives a partly filled result.
ParsedMessage ParseMessage(std::string_view text, std::string_view label, const MimeLimits& limits) {
  CheckPartCount(text, limits.max_parts, label);
  GRef<GMimeMessage> message = Construct(text, false, label);
  ParsedMessage parsed;
  parsed.subject = SubjectOf(message.get());
  TreeWalker(parsed, label, limits).Walk(g_mime_message_get_mime_part(message.get()), 0);
  return parsed;
}

// The path is cut off first, then invalid bytes are repaired, invisible characters dropped, the
// ends trimmed and the length limited. "C:\tmp\a.txt" gives "a.txt", and "dir/" leaves nothing and
// gives "attachment".
std::string SanitizeAttachmentName(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  // Control and format characters go: C0 and C1 controls, and the invisible format marks, among them the
  // bidirectional overrides that would show "evil\u202Egnp.exe" as "evilexe.png".
  const std::string valid = ValidUtf8(name);
  std::string clean;
  // Steps by whole characters and stops at a NUL, which ends nothing early because ValidUtf8
  // leaves none in the text.
  for (const char* at = valid.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    const GUnicodeType type = g_unichar_type(c);
    if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT)
      continue;
    clean.append(at, static_cast<std::size_t>(g_utf8_next_char(at) - at));
  }
  // Done after the invisible characters are gone, so that one of them in front of a dot cannot
  // keep the dot in place. A name of dots and spaces alone is erased completely.
  const auto first = clean.find_first_not_of(". ");
  clean.erase(0, first == std::string::npos ? clean.size() : first);
  while (!clean.empty() && clean.back() == ' ')
    clean.pop_back();
  constexpr std::size_t kMaxBytes = 200;
  if (clean.size() > kMaxBytes) {
    std::size_t cut = kMaxBytes;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to where that
    // character begins. With 199 ASCII bytes followed by a three-byte character, byte 200 is a
    // continuation, the cut becomes 199 and the whole character is dropped, which keeps the result
    // valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80)
      --cut;
    clean.resize(cut);
  }
  return clean.empty() ? std::string("attachment") : clean;
}

}  // namespace swmail::mail
