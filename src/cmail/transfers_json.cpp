// The transfers of data mails as text for programs: their state words and the JSON listing that the tool's
// `mail pending --json` prints and the automation member `PendingTransfers` returns.
#include <ctime>
#include <string>
#include <vector>

#include "swmail/cmail.hpp"
#include "swmail/text.hpp"

namespace swmail {
namespace {

std::string JsonNumbers(const std::vector<std::int16_t>& numbers) {
  std::string text = "[";
  for (const std::int16_t n : numbers)
    text += (text.size() > 1 ? "," : "") + std::to_string(n);
  return text + "]";
}

// A moment in seconds since 1970 as RFC 3339 in UTC ("2026-12-24T05:40:07Z"), or null when unknown.
std::string JsonTimeOrNull(std::int64_t seconds) {
  if (seconds < 0)
    return "null";
  const auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[40];
  if (gmtime_r(&time, &utc) == nullptr ||
      std::strftime(text, sizeof text, "\"%Y-%m-%dT%H:%M:%SZ\"", &utc) == 0)
    return "null";
  return text;
}

// A text, or null when it is empty.
std::string JsonTextOrNull(const std::string& text) {
  return text.empty() ? std::string("null") : JsonString(text);
}

}  // namespace

const char* DataTransferState(const DataMailTransfer& transfer) noexcept {
  if (transfer.delivered)
    return "delivered-before";
  if (!transfer.consistent)
    return "inconsistent";
  if (transfer.claimed)
    return "claimed";
  if (transfer.setAside)
    return "set-aside";
  if (!transfer.problem.empty())
    return "unjoinable";
  if (transfer.count > 0 && transfer.missing.empty())
    return "complete";
  return "waiting";
}

std::string DataTransfersJson(const std::vector<DataMailTransfer>& transfers) {
  std::string out = "[";
  for (const DataMailTransfer& t : transfers) {
    if (out.size() > 1)
      out += ',';
    out += "{\"sender\":" + JsonString(t.senderField) + ",\"version\":" + JsonString(t.version) +
           ",\"guid\":" + JsonString(t.guid) + ",\"count\":" + std::to_string(t.count) +
           ",\"parts\":" + JsonNumbers(t.parts) + ",\"missing\":" + JsonNumbers(t.missing) +
           ",\"mails\":" + std::to_string(t.mails) + ",\"state\":\"" + DataTransferState(t) +
           "\",\"blocks_sender\":" + JsonBool(t.blocksSender) +
           ",\"newest\":" + JsonTimeOrNull(t.newestMailTime) + ",\"problem\":" + JsonTextOrNull(t.problem) +
           ",\"set_aside\":" + JsonBool(t.setAside) + ",\"claimed\":" + JsonBool(t.claimed) + '}';
  }
  return out + ']';
}

}  // namespace swmail
