// Feeds arbitrary bytes to the readers and parsers of mail server answers (IMAP, POP3, SMTP) as a server
// would send them: each must return what it read or raise a mail error, never crash or hold more than its
// limits allow.
#include <cstdint>
#include <string_view>

#include "mailwire/imap_wire.hpp"
#include "mailwire/mail_link.hpp"
#include "mailwire/pop3_wire.hpp"
#include "mailwire/remote_store.hpp"
#include "mailwire/smtp_wire.hpp"
#include "swmail/error.hpp"

namespace {

using namespace swmail::mail;

void ReadImap(std::string_view bytes) {
  BufferSource source(bytes);
  const ImapAnswerLimits limits{4096, 1024, 8192};
  while (!source.AtEnd()) {
    ImapAnswer answer = ReadImapAnswer(source, limits);
    const std::size_t kept = answer.text.size();
    if (kept > limits.text)
      __builtin_trap();
    const ImapLine line = SplitImapLine(answer.text);
    (void)ParseImapStatus(line.rest);
    (void)ParseImapSearch(line.rest);
    if (const auto numbered = ParseImapNumbered(line.rest); numbered && numbered->word == "FETCH") {
      const ImapFetch fetch = ParseImapFetch(answer, numbered->rest);
      for (const ImapFetch::Body& body : fetch.bodies) {
        if (body.bytes.size() > limits.literal)
          __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the protocol; the rest is what the server sent.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        ReadImap(bytes);
        break;
      case 1: {
        BufferSource source(bytes);
        if (ReadPop3Lines(source, 4096).size() > 4096)
          __builtin_trap();
        break;
      }
      default: {
        BufferSource source(bytes);
        while (!source.AtEnd()) {
          const SmtpReply reply = ReadSmtpReply(source);
          if (reply.code < 200 || reply.code > 599)
            __builtin_trap();
          (void)reply.Text();
          (void)reply.Offers("STARTTLS");
        }
        break;
      }
    }
  } catch (const swmail::Error&) {
  }
  return 0;
}
