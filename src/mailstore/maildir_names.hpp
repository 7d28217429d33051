// File names of a Maildir: making unique delivery names and ordering messages by the time they were received.
// No I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace swmail::mail {

/// When a message was received, as far as its file name tells: seconds, microseconds and the delivering
/// process's counter. Fields a name does not carry are 0.
struct DeliveryStamp {
  std::uint64_t seconds = 0;
  std::uint64_t micros = 0;
  std::uint64_t counter = 0;
  auto operator<=>(const DeliveryStamp&) const = default;
};

/// The unique name "<seconds>.M<micros>P<pid>Q<counter>.<host>"; `host` is made safe with
/// `SafeHostName`.
std::string MakeDeliveryName(const DeliveryStamp& stamp, std::int64_t pid, std::string_view host);

/// `host` with '/' written as "\057" and ':' as "\072" (the Maildir convention), "localhost" when empty.
std::string SafeHostName(std::string_view host);

/// The identity of a message file: its name without the ":2,<flags>" information of cur/.
std::string MessageIdOfFileName(std::string_view file_name);

/// The stamp in a file name: leading decimal seconds; then, in the second dot-separated field, "M" followed
/// by microseconds and "Q" followed by the counter (names written by other programs may lack them).
DeliveryStamp ParseDeliveryStamp(std::string_view id);

/// Sorts message identities into the order received: by stamp, then by name.
void SortByReceived(std::vector<std::string>& ids);

}  // namespace swmail::mail
