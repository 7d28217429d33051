/*
 * Builds Maildir file names from a receive stamp and reads the stamp back, so that messages can be
 * ordered by their names alone. Parsing moves a view along the name, one number at a time. No name
 * is rejected: a part that is missing or unreadable counts as 0.
 */
#include "mailstore/maildir_names.hpp"

#include <algorithm>
#include <charconv>

namespace swmail::mail {
namespace {

// The decimal number at the start of `text` (0 when there is none); `text` moves past it.
std::uint64_t TakeNumber(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits also ends here as 0, but its digits are still skipped.
  if (ec != std::errc())
    value = 0;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::string SafeHostName(std::string_view host) {
  std::string safe;
  // A ':' left in the host would make `MessageIdOfFileName` cut the name there, and a '/' would
  // split it into folders.
  for (char c : host) {
    if (c == '/') {
      safe += "\\057";
    } else if (c == ':') {
      safe += "\\072";
    } else {
      safe += c;
    }
  }
  return safe.empty() ? std::string("localhost") : safe;
}

std::string MakeDeliveryName(const DeliveryStamp& stamp, std::int64_t pid, std::string_view host) {
  return std::to_string(stamp.seconds) + ".M" + std::to_string(stamp.micros) + "P" + std::to_string(pid) +
         "Q" + std::to_string(stamp.counter) + "." + SafeHostName(host);
}

std::string MessageIdOfFileName(std::string_view file_name) {
  return std::string(file_name.substr(0, file_name.find(':')));
}

DeliveryStamp ParseDeliveryStamp(std::string_view id) {
  DeliveryStamp stamp;
  stamp.seconds = TakeNumber(id);
  if (id.empty() || id.front() != '.')
    return stamp;
  id.remove_prefix(1);
  // "7.M8P9Q3.h" leaves "M8P9Q3" here and gives 7, 8 and 3; the 9 is read and dropped.
  std::string_view field = id.substr(0, id.find('.'));
  // The second field is a run of letter-tagged parts: M<micros>, P<pid>, Q<counter>, V.., I.. and so on.
  while (!field.empty()) {
    const char tag = field.front();
    field.remove_prefix(1);
    const std::uint64_t value = TakeNumber(field);
    if (tag == 'M')
      stamp.micros = value;
    if (tag == 'Q')
      stamp.counter = value;
    // Skips to the next capital letter, so lower-case or punctuation leftovers of a value are not
    // taken for a tag.
    while (!field.empty() && (field.front() < 'A' || field.front() > 'Z'))
      field.remove_prefix(1);
  }
  return stamp;
}

void SortByReceived(std::vector<std::string>& ids) {
  std::vector<std::pair<DeliveryStamp, std::string>> keyed;
  keyed.reserve(ids.size());
  for (std::string& id : ids)
    keyed.emplace_back(ParseDeliveryStamp(id), std::move(id));
  // Pairs compare the stamp first, as numbers, so second 9 comes before second 10; equal stamps
  // fall back to the name.
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i)
    ids[i] = std::move(keyed[i].second);
}

}  // namespace swmail::mail
