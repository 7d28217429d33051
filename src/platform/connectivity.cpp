/*
 * Decides whether the machine counts as connected by matching default routes against the state of
 * its network interfaces, with no traffic sent. The probe reads two route tables as text and lists
 * the interfaces through getifaddrs; EvaluateConnectivity then looks for a default route whose
 * interface is up, running and not loopback. It works on its arguments alone, so it can be called
 * with made-up tables. A table that cannot be read becomes empty text and adds no routes, so
 * failures lead towards the offline answer.
 */
#include "swmail/connectivity.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace swmail {
namespace {

constexpr std::uint32_t kRouteUp = 0x0001;
constexpr std::uint32_t kRouteReject = 0x0200;

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Succeeds when the whole field is hex digits that fit 32 bits: "0003" gives 3, while "12x" and an
// empty field fail.
bool ParseHex(std::string_view text, std::uint32_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// A 32-digit IPv6 address is too long for ParseHex, so it is compared as text.
bool AllZero(std::string_view text) {
  return !text.empty() && text.find_first_not_of('0') == text.npos;
}

// Passes views into `text`, without the newline. A last line with no newline is still passed, and
// empty text makes no calls.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == text.npos)
      end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

// Interfaces that carry default routes, from either table.
std::vector<std::string> DefaultRouteInterfaces(std::string_view ipv4Routes, std::string_view ipv6Routes) {
  std::vector<std::string> names;
  bool header = true;
  ForEachLine(ipv4Routes, [&](std::string_view line) {
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      return;
    }
    const auto f = Fields(line);
    std::uint32_t destination = 0, flags = 0, mask = 0;
    if (f.size() < 8 || !ParseHex(f[1], destination) || !ParseHex(f[3], flags) || !ParseHex(f[7], mask))
      return;
    // The mask must be zero as well, because a route to the lower half of the address space also
    // has destination 0. Flags 0003 pass: bit 0x0001 is set and 0x0200 is not.
    if (destination == 0 && mask == 0 && (flags & kRouteUp) && !(flags & kRouteReject))
      names.emplace_back(f[0]);
  });
  // "destination prefix-length source prefix-length next-hop metric refcount use flags interface"
  ForEachLine(ipv6Routes, [&](std::string_view line) {
    const auto f = Fields(line);
    std::uint32_t prefix = 0, flags = 0;
    if (f.size() < 10 || f[0].size() != 32 || !ParseHex(f[1], prefix) || !ParseHex(f[8], flags))
      return;
    // A reject route refuses traffic, so it is no way out: flags 00200200 contain 0x0200 and the
    // line is skipped.
    if (AllZero(f[0]) && prefix == 0 && (flags & kRouteUp) && !(flags & kRouteReject))
      names.emplace_back(f[9]);
  });
  return names;
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return {};
  // Streams to the end instead of asking for the size, which files under /proc report as 0.
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ConnectedState EvaluateConnectivity(const std::vector<NetworkInterface>& interfaces,
                                    std::string_view ipv4Routes, std::string_view ipv6Routes) {
  for (const std::string& name : DefaultRouteInterfaces(ipv4Routes, ipv6Routes)) {
    for (const NetworkInterface& candidate : interfaces) {
      // The names are compared exactly, and the first usable match settles the answer.
      if (candidate.name == name && candidate.up && candidate.running && !candidate.loopback) {
        return {true, kConnectionLan | kConnectionConfigured};
      }
    }
  }
  return {false, kConnectionOffline};
}

std::vector<NetworkInterface> ListNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return {};
  // getifaddrs lists an interface once per address; its flags are the same in every entry.
  std::map<std::string, NetworkInterface> byName;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr)
      continue;
    // The first address entry of an interface creates its item and later ones merge into it, so
    // each name comes out once, in name order.
    NetworkInterface& item = byName[entry->ifa_name];
    item.name = entry->ifa_name;
    item.up = item.up || (entry->ifa_flags & IFF_UP);
    item.running = item.running || (entry->ifa_flags & IFF_RUNNING);
    item.loopback = item.loopback || (entry->ifa_flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(list);
  std::vector<NetworkInterface> interfaces;
  for (auto& [name, item] : byName)
    interfaces.push_back(std::move(item));
  return interfaces;
}

bool SystemConnectivityProbe::GetConnectedState(std::uint32_t& flags) {
  const ConnectedState state = EvaluateConnectivity(
      ListNetworkInterfaces(), ReadWholeFile(options_.ipv4Routes), ReadWholeFile(options_.ipv6Routes));
  flags = state.flags;
  return state.connected;
}

std::string DescribeConnectionFlags(std::uint32_t flags) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {kConnectionModem, "MODEM"},
      {kConnectionLan, "LAN"},
      {kConnectionProxy, "PROXY"},
      {kConnectionModemBusy, "MODEM_BUSY"},
      {kConnectionRasInstalled, "RAS_INSTALLED"},
      {kConnectionOffline, "OFFLINE"},
      {kConnectionConfigured, "CONFIGURED"},
  };
  std::string text;
  // Holds the bits not yet named; whatever is left is appended in hex, so no set bit is lost.
  // Flags of 0 give an empty text.
  std::uint32_t rest = flags;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit))
      continue;
    if (!text.empty())
      text += ' ';
    text += name;
    rest &= ~bit;
  }
  if (rest != 0) {
    // The longest result, "0x" with eight digits and the terminator, takes 11 bytes.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", rest);
    if (!text.empty())
      text += ' ';
    text += buffer;
  }
  return text;
}

}  // namespace swmail
