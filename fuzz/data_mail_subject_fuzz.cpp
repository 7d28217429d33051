// Feeds arbitrary subjects to the data-mail recogniser and readers, and checks what they promise: they never
// throw, a GUID read back is bracketed, a sender field has at most six characters, and a subject built from
// what was read back of a recognised one is recognised again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "swmail/data_mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view subject(reinterpret_cast<const char*>(data), size);
  const bool recognised = swmail::IsDataMailSubject(subject);
  const std::string guid = swmail::ParseTransferGuid(subject);
  const std::string sender = swmail::ParseSenderID(subject);
  const std::int16_t part = swmail::ParsePartNumber(subject);
  const std::int16_t count = swmail::ParsePartCount(subject);
  const std::string version = swmail::ParseDataVersion(subject);
  if (!guid.empty() && (guid.front() != '{' || guid.back() != '}'))
    std::abort();
  if (sender.size() > 6 || (!sender.empty() && sender.compare(0, 2, "ID") != 0))
    std::abort();
  if (recognised && count >= 0 && part >= 0) {
    const std::string rebuilt = swmail::BuildSubject(version, 1, guid.empty() ? "{}" : guid, part, count);
    if (!swmail::IsDataMailSubject(rebuilt))
      std::abort();
  }
  return 0;
}
