// The MIME layer of the mail controls: what goes out is standard MIME, what comes in is judged strictly.
#include "mime/mime.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mail_test_support.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

using swmail::testing::BinaryBytes;
using swmail::testing::CatchError;

ByteArray Bytes(const std::string& text) {
  return ByteArray(text.begin(), text.end());
}

// The last value of a recipient is its kind: 1 goes to To, 2 to Cc and 3 is a blind copy. The
// umlauts, Japanese text and binary attachment make sure that header encoding and base64 are
// really exercised.
OutgoingMail SampleMail() {
  OutgoingMail mail;
  mail.from = "alice@example.org";
  mail.recipients = {
      {"bob@example.org", "Bob Bauer", 1}, {"carol@example.org", "", 2}, {"dave@example.org", "", 3}};
  mail.subject = "Grüße aus Köln – 日本語";
  mail.note_text = "First line\nZweite Zeile: äöü\n";
  mail.attachments = {{"notes.txt", Bytes("plain text\n")}, {"données.bin", Bytes(BinaryBytes())}};
  return mail;
}

// The blank line itself is cut off, so a caller that wants a complete header must add it again. A
// message without a blank line comes back whole.
std::string HeaderBlock(const std::string& message) {
  return message.substr(0, message.find("\n\n"));
}

TEST(MimeTest, BuiltMessageRoundTripsAndHasTheStandardHeaders) {
  const std::string text = BuildMimeMessage(SampleMail());
  const std::string header = HeaderBlock(text);
  for (const char* name :
       {"From: ", "To: ", "Cc: ", "Subject: ", "Date: ", "Message-Id: ", "MIME-Version: 1.0"}) {
    EXPECT_NE(header.find(name), std::string::npos) << name << " missing in\n" << header;
  }
  EXPECT_EQ(header.find("dave@example.org"), std::string::npos) << "a blind copy must not be in the headers";
  // The cast is needed because char may be signed; a byte above 0x7f would then be negative and
  // pass the comparison unnoticed.
  for (char c : header)
    EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "headers must be 7-bit (RFC 2047)";
  EXPECT_NE(text.find("Content-Transfer-Encoding: base64"), std::string::npos);

  const ParsedMessage parsed = ParseMessage(text, "sample");
  // Built and read back, the texts must equal what went in, so encoding and decoding are checked
  // against each other.
  EXPECT_EQ(parsed.subject, SampleMail().subject);
  EXPECT_EQ(parsed.note_text, SampleMail().note_text);
  ASSERT_EQ(parsed.attachments.size(), 2u);
  EXPECT_EQ(parsed.attachments[0].name, "notes.txt");
  EXPECT_EQ(parsed.attachments[0].bytes, Bytes("plain text\n"));
  EXPECT_EQ(parsed.attachments[1].name, "données.bin");
  EXPECT_EQ(parsed.attachments[1].bytes, Bytes(BinaryBytes()));
  // The header alone, with its blank line restored, must give the same subject as the whole
  // message, since a listing has nothing but the header.
  EXPECT_EQ(ParseSubject(header + "\n\n", "sample"), SampleMail().subject);
}

TEST(MimeTest, HeaderTextsCannotAddHeaderLines) {
  OutgoingMail mail = SampleMail();
  // Subject, recipient name and attachment name each try to start a header line of their own
  // through an embedded line break.
  mail.subject = "Hello\r\nBcc: eve@example.org";
  mail.recipients = {{"bob@example.org", "Bob\nX-Injected: yes", 1}};
  mail.attachments = {{"a\r\nContent-Type: text/html", Bytes("x")}};
  const std::string text = BuildMimeMessage(mail);
  // The search includes the preceding line end: the words may stay inside a value but must not
  // begin a line.
  EXPECT_EQ(text.find("\nBcc:"), std::string::npos);
  EXPECT_EQ(text.find("\nX-Injected:"), std::string::npos);
  EXPECT_EQ(text.find("\nContent-Type: text/html"), std::string::npos);
  // The CR and the LF each turn into a blank, hence the two blanks after "Hello".
  EXPECT_EQ(ParseMessage(text, "m").subject, "Hello  Bcc: eve@example.org");
}

TEST(MimeTest, NoteTextComesBackExactly) {
  OutgoingMail mail = SampleMail();
  mail.attachments.clear();
  // Blanks, missing line ends and trailing empty lines must survive. The one change allowed is
  // CRLF becoming LF, as the last pair shows.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", " "},
      {"no line end", "no line end"},
      {"two\n\nline ends\n\n", "two\n\nline ends\n\n"},
      {"text lines end in LF\r\n\r\n", "text lines end in LF\n\n"}};
  for (const auto& [note, expected] : cases) {
    mail.note_text = note;
    const ParsedMessage parsed = ParseMessage(BuildMimeMessage(mail), "m");
    EXPECT_EQ(parsed.note_text, expected);
    EXPECT_TRUE(parsed.attachments.empty());
  }
}

TEST(MimeTest, EmptyAttachmentIsAnAttachmentWithNoBytes) {
  OutgoingMail mail = SampleMail();
  mail.attachments.clear();
  mail.attachments.push_back({"empty.txt", ByteArray()});  // no buffer at all, as an empty file reads
  mail.attachments.push_back({"after.bin", Bytes("x")});
  ::testing::internal::CaptureStderr();  // the MIME library complains there when it is misused
  const ParsedMessage parsed = ParseMessage(BuildMimeMessage(mail), "m");
  // Anything the MIME library prints means it was handed something invalid, such as a null buffer
  // for the empty attachment, even if the result looks right.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(parsed.attachments.size(), 2u);
  EXPECT_EQ(parsed.attachments[0].name, "empty.txt");
  // The attachment without bytes must be kept, with its name and its place before the next one.
  EXPECT_TRUE(parsed.attachments[0].bytes.empty());
  EXPECT_EQ(parsed.attachments[1].bytes, Bytes("x"));
}

TEST(MimeTest, MalformedMessagesAreErrors) {
  const std::string head = "From: a@example.org\nSubject: s\nMIME-Version: 1.0\n";
  // The garbage text has an explicit length, since it contains NUL bytes that would otherwise end
  // it. The multipart cases lack the closing boundary, the boundary parameter, or any part that
  // uses the declared boundary.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"garbage", std::string("\x01\x02\xff\xfe garbage\n\0\0binary", 20)},
      {"text without headers", "just some words\nand more words\n"},
      {"truncated multipart",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\n\nbody\n--B\n"
              "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC"},
      {"missing boundary", head + "Content-Type: multipart/mixed\n\n--B\n\nbody\n--B--\n"},
      {"boundary never used", head + "Content-Type: multipart/mixed; boundary=\"B\"\n\n--C\n\nbody\n--C--\n"},
  };
  for (const auto& c : cases) {
    // The second argument is the caller's name for the message. It must reappear in the error so
    // that one bad message among many can be identified.
    const Error e = CatchError([&] { ParseMessage(c.text, "message 7"); });
    EXPECT_EQ(e.Number(), kErrMailInvalidMessage) << c.what;
    EXPECT_NE(e.Description().find("message 7"), std::string::npos) << c.what << ": " << e.Description();
  }
  // Text without any header line is refused, while a header cut off after its subject still yields
  // it.
  EXPECT_EQ(CatchError([] { ParseSubject("no header here\n", "m"); }).Number(), kErrMailInvalidMessage);
  EXPECT_EQ(ParseSubject("Subject: cut off", "m"), "cut off") << "a header block without its blank line";
}

TEST(MimeTest, FirstAttachmentIsTheFirstLeafThatIsNotTheBody) {
  const std::string head = "From: a@example.org\nSubject: s\nMIME-Version: 1.0\n";
  // The body is the first text not marked as an attachment, even when an attached text precedes
  // it. Of several alternatives the plain text is taken and none becomes an attachment. An
  // embedded message counts as one attachment and is not searched. Parts without a name are called
  // "attachment".
  const struct {
    const char* what;
    std::string text;
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {"part without a disposition",
       head + "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\nhi\n--B\n"
              "Content-Type: application/octet-stream; name=data.swe\n\nxyz\n--B--\n",
       "hi",
       {"data.swe"}},
      {"the whole message is the attachment",
       head + "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
              "filename=only.bin\n\nxyz\n",
       "",
       {"only.bin"}},
      {"text marked as attachment comes before the body",
       head + "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n"
              "Content-Disposition: attachment; filename=first.txt\n\nA\n--B\nContent-Type: "
              "text/plain\n\nbody\n--B--\n",
       "body",
       {"first.txt"}},
      {"alternative renderings are the body",
       head + "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: multipart/alternative; "
              "boundary=C\n\n"
              "--C\nContent-Type: text/html\n\n<p>hi</p>\n--C\nContent-Type: text/plain\n\nhi\n--C--\n"
              "--B\nContent-Type: image/png\n\nPNG\n--B--\n",
       "hi",
       {"attachment"}},
      {"embedded message",
       head +
           "Content-Type: multipart/mixed; boundary=B\n\n--B\n\nbody\n--B\nContent-Type: message/rfc822\n\n"
           "Subject: inner\n\ninner body\n--B--\n",
       "body",
       {"attachment"}},
  };
  for (const auto& c : cases) {
    const ParsedMessage parsed = ParseMessage(c.text, "m");
    // Line ends after the body are ignored here. For an empty or blank body find_last_not_of
    // returns npos, and adding 1 wraps it to 0, which gives an empty string.
    EXPECT_EQ(parsed.note_text.substr(0, parsed.note_text.find_last_not_of('\n') + 1), c.body) << c.what;
    std::vector<std::string> names;
    for (const ParsedAttachment& a : parsed.attachments)
      names.push_back(a.name);
    EXPECT_EQ(names, c.names) << c.what;
  }
}

// A multipart/mixed message whose body is followed by `parts` small attachments.
std::string ManyParts(int parts, const std::string& boundary = "B") {
  std::string text =
      "From: a@example.org\nSubject: many\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"" +
      boundary + "\"\n\n--" + boundary + "\n\nbody\n";
  // Each part costs only a few dozen bytes, so a message of modest size can hold very many of
  // them.
  for (int i = 0; i < parts; ++i)
    text += "--" + boundary + "\nContent-Type: application/octet-stream\n\nx\n";
  return text + "--" + boundary + "--\n";
}

// `depth` multiparts, each inside the one before, around one text part.
std::string Nested(int depth) {
  std::string text = "From: a@example.org\nSubject: deep\nMIME-Version: 1.0\n";
  // Every round writes the header of one multipart and at once opens its first part, so the next
  // header lies inside it.
  for (int i = 0; i < depth; ++i)
    text += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
            std::to_string(i) + "\n";
  // This empty line ends the headers of the innermost part, which has none of its own.
  text += "\nbody\n";
  // The closing boundaries run from the innermost level outwards.
  for (int i = depth - 1; i >= 0; --i)
    text += "--b" + std::to_string(i) + "--\n";
  return text;
}

TEST(MimeTest, WhatReadingOneMessageMayCostIsBounded) {
  // Within the limits a message reads as usual.
  EXPECT_EQ(ParseMessage(ManyParts(500), "m").attachments.size(), 500u);
  // The expected text has no line end because the one before a boundary belongs to the boundary.
  EXPECT_EQ(ParseMessage(Nested(20), "m").note_text, "body");
  MimeLimits small;
  small.max_decoded_bytes = 1000;
  OutgoingMail mail = SampleMail();
  mail.attachments = {{"a.bin", ByteArray(600, 1)}};
  // One attachment of 600 bytes plus the short note stays under the limit of 1000.
  EXPECT_EQ(ParseMessage(BuildMimeMessage(mail), "m", small).attachments.size(), 1u);

  // Past them the message is an error of its own, told before the cost is paid.
  mail.attachments.push_back({"b.bin", ByteArray(600, 2)});
  // Two attachments of 600 bytes make 1200, though each alone would fit, so the decoded bytes are
  // added up over the message. The extreme nesting is reported as too many parts and not as too
  // deep: its 20000 boundaries trip that check first.
  const struct {
    const char* what;
    std::string text;
    MimeLimits limits;
    const char* error;
  } cases[] = {
      {"many tiny parts", ManyParts(200000), {}, "too many parts"},
      {"many parts under another boundary", ManyParts(20000, "----=_Part_1"), {}, "too many parts"},
      {"nesting", Nested(100), {}, "nested too deeply"},
      {"deep nesting", Nested(20000), {}, "too many parts"},
      {"decoded bytes", BuildMimeMessage(mail), small, "decoded"},
  };
  for (const auto& c : cases) {
    const Error e = CatchError([&] { ParseMessage(c.text, "message 9", c.limits); });
    EXPECT_EQ(e.Number(), kErrMailInvalidMessage) << c.what;
    EXPECT_NE(e.Description().find(c.error), std::string::npos) << c.what << ": " << e.Description();
    EXPECT_NE(e.Description().find("message 9"), std::string::npos) << c.what << ": " << e.Description();
  }
}

TEST(MimeTest, TheSubjectIsFoundWhereverItStandsInTheHeader) {
  std::string many;
  // Both fillers reach 250 KiB, one as thousands of 71-byte lines and the other as a single line,
  // so neither the number of lines nor the length of one may hide the subject.
  while (many.size() < 250 * 1024)
    many += "X-Filler: " + std::string(60, 'f') + "\n";
  const std::string one_long = "X-Long: " + std::string(250 * 1024, 'l') + "\n";
  for (const std::string& before : {many, one_long}) {
    EXPECT_EQ(ParseSubject(before + "Subject: late\n\n", "m"), "late");
    EXPECT_EQ(ParseSubject(before + "Subject: late\n", "m"), "late") << "a block cut after the subject";
    // A block cut before any Subject line cannot tell an absent subject from one beyond the cut.
    const Error e = CatchError([&] { ParseSubject(before, "message 4"); });
    // Returning an empty subject here would pass off a cut header as a message without one. When
    // the blank line is present, as in the last check, the header is known to be complete and
    // empty is the right answer.
    EXPECT_EQ(e.Number(), kErrMailInvalidMessage);
    EXPECT_NE(e.Description().find("message 4"), std::string::npos) << e.Description();
  }
  EXPECT_EQ(ParseSubject("From: a@example.org\n\n", "m"), "") << "a whole header without a subject";
}

// The Subject and Date lines a listing reads ahead come in many thousands; plain ones are read without the
// parser, and every one reads as the parser reads it (the expectations are the parser's own answers).
TEST(MimeTest, ListedSubjectAndDateLinesReadAsTheParserReadsThem) {
  const std::string date = "Date: Thu, 24 Dec 2026 04:00:00 +0000";
  // Some of these rows look plain but are not: a blank before the colon, an encoded word, a folded
  // line and a second Subject, which is refused. The bell character becomes a blank, which with
  // its two neighbours makes three.
  const struct {
    std::string header;
    std::string subject;  // "!" when it is refused (32006)
  } cases[] = {
      {"Subject: fill 1\r\n" + date + "\r\n\r\n", "fill 1"},
      {date + "\r\nSubject: SWEv7.5-ID0042-{AAAA}(1/3)\r\n\r\n", "SWEv7.5-ID0042-{AAAA}(1/3)"},
      {"Subject:   padded  out   \r\n\r\n", "padded  out"},
      {"Subject:\ttabbed\t\r\n\r\n", "tabbed"},
      {"Subject: a  b\tc\r\n\r\n", "a  b\tc"},
      {"Subject:nospace\r\n\r\n", "nospace"},
      {"subject: lower\n\n", "lower"},
      {"SUBJECT: upper\r\n\r\n", "upper"},
      {"Subject:\r\n\r\n", ""},
      {date + "\r\n\r\n", ""},
      {"Subject : spaced name\r\n\r\n", "spaced name"},
      {"Subject: =?UTF-8?B?w6TDtsO8?=\r\n\r\n", "\xc3\xa4\xc3\xb6\xc3\xbc"},
      {"Subject: folded\r\n line\r\n\r\n", "folded line"},
      {"Subject: a\r\nSubject: b\r\n\r\n", "!"},
      {"Subject: caf\xc3\xa9\r\n\r\n", "caf\xc3\xa9"},
      {"Subject: bell \x07 rung\r\n\r\n", "bell   rung"},
      {"Subject: cut off", "cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The mark "!" is compared before parsing because a refused header has no subject to compare.
    if (c.subject == "!")
      EXPECT_EQ(CatchError([&] { ParseSubject(c.header, "m"); }).Number(), kErrMailInvalidMessage);
    else
      EXPECT_EQ(ParseSubject(c.header, "m"), c.subject);
  }
}

TEST(MimeTest, AttachmentNamesAreSanitised) {
  // Only what follows the last slash or backslash is kept. Leading dots and outer blanks go, as do
  // control characters and the marks that reverse the reading direction and could make "exe" look
  // like another ending. If nothing is left, the name is "attachment".
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a/b", "b"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"..", "attachment"},
      {"", "attachment"},
      {" .hidden ", "hidden"},
      {"na\x01me\x7f.txt", "name.txt"},
      {"evil\u202Egnp.exe", "evilgnp.exe"},
      {"\u2066left\u2069\u200F.pdf", "left.pdf"},
      {"c1\u0085break.txt", "c1break.txt"},
      {"report.pdf", "report.pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SanitizeAttachmentName(c.name), c.expected) << c.name;
  // An encoded NUL is dropped like the other control characters, not taken as the end of the name.
  const std::string nul =
      "From: a@example.org\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n"
      "--B\n\nbody\n--B\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=utf-8''evil%00.exe\n\nx\n--B--\n";
  // The name is percent-encoded in the header, so the NUL appears only after decoding; cleaning
  // has to run on the decoded name.
  const ParsedMessage parsed = ParseMessage(nul, "m");
  ASSERT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.attachments[0].name, "evil.exe");
  // 199 letters and two umlauts of two bytes each make 203 bytes. A cut at 200 would split the
  // first umlaut, so the name ends at 199.
  const std::string long_name = SanitizeAttachmentName(std::string(199, 'a') + "ää");
  EXPECT_LE(long_name.size(), 200u);
  EXPECT_EQ(long_name, std::string(199, 'a')) << "cut at a character boundary";
}

TEST(MimeTest, BuildsAndParsesOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts. Each thread writes to its own element
  // and nothing is reallocated, so no lock is needed.
  std::vector<std::string> subjects(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([t, &subjects] {
      OutgoingMail mail = SampleMail();
      mail.subject = "thread " + std::to_string(t) + " ✓";
      for (int i = 0; i < 20; ++i)
        subjects[t] = ParseMessage(BuildMimeMessage(mail), "m").subject;
    });
  }
  // All threads must be joined before the subjects are read, and a thread object destroyed while
  // still joinable would end the program.
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(subjects[t], "thread " + std::to_string(t) + " ✓");
}

}  // namespace
}  // namespace swmail::mail
