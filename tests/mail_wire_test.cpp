// The three protocols' wire, fed from memory: the answer readers (hostile answers among them) and the
// command encoders of IMAP, POP3 and SMTP.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail_test_support.hpp"
#include "mailwire/imap_wire.hpp"
#include "mailwire/mail_link.hpp"
#include "mailwire/pop3_wire.hpp"
#include "mailwire/smtp_wire.hpp"
#include "swmail/mail_errors.hpp"

namespace swmail::mail {
namespace {

using testing::CatchError;

// Each expected piece ends where a client has to stop: after a literal's byte count in braces it
// waits for the server to ask for the rest. The announced bytes then open the next piece, followed
// by whatever remains of the command.
TEST(ImapWire, CommandsQuoteWhatTheyCanAndSendTheRestAsLiterals) {
  struct Case {
    std::vector<std::string_view> arguments;
    // When true, even arguments that could be quoted go out as literals, so "bob" becomes {3} and
    // "pass" becomes {4}.
    bool literals;
    std::vector<std::string> pieces;
  };
  // Quoting covers blanks, quotes, backslashes and the empty string. A byte outside ASCII or a
  // line break forces a literal. The count is in bytes, not characters: the name with one umlaut
  // is {5}, and the text with CRLF is 4 + 2 + 15 = {21}, so its second line stays data and cannot
  // become a command.
  const Case cases[] = {
      {{"bob", "pa ss"}, false, {"A1 LOGIN \"bob\" \"pa ss\"\r\n"}},
      {{"b\"o\\b"}, false, {"A1 LOGIN \"b\\\"o\\\\b\"\r\n"}},
      {{"bob", "p\xc3\xa4ss"}, false, {"A1 LOGIN \"bob\" {5}\r\n", "p\xc3\xa4ss\r\n"}},
      {{"bob", "pass"}, true, {"A1 LOGIN {3}\r\n", "bob {4}\r\n", "pass\r\n"}},
      {{"line\r\nA2 DELETE INBOX"}, false, {"A1 LOGIN {21}\r\n", "line\r\nA2 DELETE INBOX\r\n"}},
      {{""}, false, {"A1 LOGIN \"\"\r\n"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImapCommand("A1", "LOGIN", c.arguments, c.literals), c.pieces) << c.pieces.front();
  // Runs of neighbours collapse into first:last, while the lone 5 stays a single number.
  EXPECT_EQ(ImapSequenceSet({1, 2, 3, 5, 7, 8}), "1:3,5,7:8");
}

TEST(ImapWire, FetchItemsAreReadAndMalformedOnesRefused) {
  const ImapAnswerLimits limits;
  {
    BufferSource source("* 3 FETCH (UID 9 FLAGS (\\Seen $SWMailClaim_ab12) MODSEQ (1234567890123))\r\n");
    ImapAnswer answer = ReadImapAnswer(source, limits);
    // The first eight characters of the rest are "3 FETCH ", so the parser gets the bracketed item
    // list alone. The fixed offset holds only for one-digit message numbers.
    const ImapFetch fetch = ParseImapFetch(answer, SplitImapLine(answer.text).rest.substr(8));
    EXPECT_EQ(fetch.uid, 9u);
    ASSERT_TRUE(fetch.flags.has_value());
    EXPECT_EQ(*fetch.flags, (std::vector<std::string>{"\\Seen", "$SWMailClaim_ab12"}));
    EXPECT_EQ(fetch.modseq, 1234567890123ull);
  }
  // In order: flags without brackets, a non-digit in MODSEQ, MODSEQ without brackets, an unclosed
  // list, the UID 0 that IMAP forbids, and a literal that promises 9 bytes when only 8 follow, the
  // closing CRLF included.
  for (const char* items : {"(UID 9 FLAGS \\Seen)", "(MODSEQ (12a))", "(MODSEQ 5)", "(FLAGS (\\Seen)",
                            "(UID 0)", "(BODY[] {9}\r\nshort)"}) {
    const std::string bytes = std::string("* 1 FETCH ") + items + "\r\n";
    BufferSource source(bytes);
    const Error error = CatchError([&] {
      ImapAnswer answer = ReadImapAnswer(source, limits);
      ParseImapFetch(answer, SplitImapLine(answer.text).rest.substr(8));
    });
    // Either number passes, because an answer may fail while it is being read, as when the source
    // runs dry inside a literal, or later while its items are parsed.
    EXPECT_TRUE(error.Number() == kErrMailFailure || error.Number() == kErrMailNetworkFailure) << items;
  }
}

// The literals of one answer are bounded all together, not only each one: at the limit it is read whole,
// past it the answer is refused before the literal that would pass it is read.
TEST(ImapWire, OneAnswersLiteralsAreBoundedTogether) {
  const ImapAnswerLimits limits{4096, 1000, 0};
  const auto answer_of = [](int literals, int size) {
    std::string bytes = "* 1 FETCH (UID 1";
    for (int i = 0; i < literals; ++i)
      bytes += " X-JUNK" + std::to_string(i) + " {" + std::to_string(size) + "}\r\n" + std::string(size, 'j');
    return bytes + ")\r\n";
  };
  struct Case {
    int literals;
    int size;
    bool taken;
  };
  // 1 x 1000 and 4 x 250 both reach the limit of 1000 exactly and are taken. 2 x 600 makes 1200
  // and 16 x 999 makes 15984, although no single literal there exceeds the limit.
  for (const Case& c : {Case{1, 1000, true}, Case{4, 250, true}, Case{2, 600, false}, Case{16, 999, false}}) {
    SCOPED_TRACE(std::to_string(c.literals) + " x " + std::to_string(c.size));
    const std::string bytes = answer_of(c.literals, c.size);
    BufferSource source(bytes);
    if (c.taken) {
      EXPECT_EQ(ReadImapAnswer(source, limits).literals.size(), static_cast<std::size_t>(c.literals));
      continue;
    }
    const Error error = CatchError([&] { ReadImapAnswer(source, limits); });
    EXPECT_EQ(error.Number(), kErrMailInvalidMessage);
    EXPECT_NE(error.Description().find("carries more than the 1000 bytes allowed"), std::string::npos)
        << error.Description();
  }
}

TEST(Pop3Wire, StatusLinesAndCommandLines) {
  struct Case {
    const char* line;
    // Empty means the line is no POP3 status at all, which differs from false, a proper -ERR.
    std::optional<bool> ok;
    const char* text;
  };
  const Case cases[] = {
      {"+OK 2 320", true, "2 320"},
      {"+OK", true, ""},
      {"-ERR no such message", false, "no such message"},
      {"-ERR", false, ""},
      {"OK fine", {}, ""},
      {"", {}, ""},
      {"+ok", {}, ""},
      {"* OK imap", {}, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Pop3Status> status = ParsePop3Status(c.line);
    // This has to be an ASSERT: the lines below dereference c.ok whenever a status came back.
    ASSERT_EQ(status.has_value(), c.ok.has_value()) << c.line;
    if (status) {
      EXPECT_EQ(status->ok, *c.ok) << c.line;
      EXPECT_EQ(status->text, c.text) << c.line;
    }
  }
  EXPECT_EQ(Pop3Command("STAT"), "STAT\r\n");
  EXPECT_EQ(Pop3Command("TOP", "3 0"), "TOP 3 0\r\n");
  // A line break in an argument would put a second command, here DELE 1, on the wire, so the
  // encoder throws instead of sending it.
  EXPECT_EQ(CatchError([] { Pop3Command("USER", "bob\r\nDELE 1"); }).Number(), kErrMailFailure);
}

TEST(Pop3Wire, MultiLineAnswersAreUnstuffedBoundedAndNeverCutShort) {
  // One dot is taken off a line that starts with two, and a line holding only a dot ends the
  // answer. The line "next" belongs to whatever follows and must not appear in the result.
  BufferSource good("line one\r\n..dot line\r\n.\r\nnext\r\n");
  EXPECT_EQ(ReadPop3Lines(good, 1000), "line one\r\n.dot line\r\n");
  // Without the closing dot line, the two complete lines are not returned as if they were the
  // whole answer.
  BufferSource cut("line one\r\nline two\r\n");
  EXPECT_EQ(CatchError([&] { ReadPop3Lines(cut, 1000); }).Number(), kErrMailNetworkFailure);
  // Each line stays below 1000 bytes, but the two add up to 1204 with their line ends, so the
  // limit must count the whole answer.
  const std::string bytes = std::string(600, 'x') + "\r\n" + std::string(600, 'y') + "\r\n.\r\n";
  BufferSource large(bytes);  // views its bytes
  EXPECT_EQ(CatchError([&] { ReadPop3Lines(large, 1000); }).Number(), kErrMailInvalidMessage);
}

TEST(SmtpWire, RepliesKeepEveryCapabilityAndRefuseWhatIsNoSmtp) {
  std::string hello = "250-mail.example.test\r\n";
  for (int i = 0; i < 100; ++i)
    hello += "250-X-FILLER-" + std::to_string(i) + "\r\n";
  hello += "250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n";
  BufferSource source(hello);
  const SmtpReply reply = ReadSmtpReply(source);
  EXPECT_EQ(reply.code, 250);
  EXPECT_TRUE(reply.Offers("STARTTLS"));
  EXPECT_TRUE(reply.Offers("AUTH"));
  // Offers compares the whole keyword: AUTH matches with its parameters behind it, while X-FILLER
  // is merely the start of X-FILLER-0 and does not.
  EXPECT_FALSE(reply.Offers("X-FILLER"));

  // The refused replies are a code that changes between lines, a line without a code, a code of
  // two digits, a wrong character after the code, and a code outside the SMTP range.
  for (const char* bad : {"250-first\r\n251 second\r\n", "hello\r\n", "25\r\n", "250_x\r\n", "600 no\r\n"}) {
    BufferSource wrong(bad);
    EXPECT_EQ(CatchError([&] { ReadSmtpReply(wrong); }).Number(), kErrMailFailure) << bad;
  }
}

TEST(SmtpWire, DataLineEndsDotsCommandsAndBase64) {
  // LF, CRLF and a lone CR each count as a line end and leave as CRLF. A dot at the start of a
  // line is doubled, a dot inside a line is not. Text without a final line end gets one before the
  // closing dot line, while empty text yields just that dot line.
  const std::vector<std::pair<std::string, std::string>> data = {
      {"a\n.b\n", "a\r\n..b\r\n.\r\n"},
      {".\n..\n", "..\r\n...\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"mid.dot\r.x", "mid.dot\r\n..x\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& [in, out] : data)
    EXPECT_EQ(SmtpData(in), out) << in;
  // RFC 4648's test vectors.
  const std::vector<std::pair<std::string, std::string>> base64 = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0u\0p", 4), "AHUAcA=="},
  };
  // The last pair is built with an explicit length of 4, since its NUL bytes would otherwise end
  // the string early. SMTP's AUTH PLAIN separates its fields with such NULs.
  for (const auto& [in, out] : base64)
    EXPECT_EQ(SmtpBase64(in), out) << in;
  EXPECT_EQ(SmtpCommand("RSET"), "RSET\r\n");
  EXPECT_EQ(CatchError([] { SmtpCommand("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>"); }).Number(), kErrMailFailure);
}

}  // namespace
}  // namespace swmail::mail
