// Feeds arbitrary bytes to the parser of incoming mail: it must return a message or raise a mail error, and
// never crash, whatever a mailbox holds.
#include <cstdint>
#include <string_view>

#include "mime/mime.hpp"
#include "swmail/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    swmail::mail::ParseSubject(text, "fuzz");
  } catch (const swmail::Error&) {
  }
  try {
    const swmail::mail::ParsedMessage parsed = swmail::mail::ParseMessage(text, "fuzz");
    for (const auto& attachment : parsed.attachments) {
      if (attachment.name.empty() || attachment.name.find('/') != std::string::npos)
        __builtin_trap();
    }
  } catch (const swmail::Error&) {
  }
  return 0;
}
