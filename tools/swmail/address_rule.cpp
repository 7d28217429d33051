/*
 * Parses an address or network into 16 bytes and a prefix length, then tests peers against it by
 * comparing leading bits. IPv4 input is stored in its IPv4-mapped form, so one comparison serves
 * both families. Parse and Matches share the same conversion, which accepts numeric text only and
 * looks up no names.
 */
#include "address_rule.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace swmail::tool {
namespace {

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A numeric address as 16 bytes, an IPv4 one mapped; `ipv4` tells which it was.
std::optional<std::array<unsigned char, 16>> ParseAddress(const std::string& text, bool& ipv4) {
  std::array<unsigned char, 16> bytes{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
    std::copy(v4, v4 + 4, bytes.begin() + 12);
    ipv4 = true;
    return bytes;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    ipv4 = false;
    return bytes;
  }
  return std::nullopt;
}

bool SamePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  const int whole = bits / 8, rest = bits % 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin()))
    return false;
  // Also keeps a 128-bit prefix from reading a[16], past the end.
  if (rest == 0)
    return true;
  // For 20 bits, two whole bytes are compared and then the top four bits of the third, with mask
  // 0xf0.
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<AddressRule> AddressRule::Parse(const std::string& text) {
  const auto slash = text.find('/');
  bool ipv4 = false;
  const auto address = ParseAddress(text.substr(0, slash), ipv4);
  if (!address)
    return std::nullopt;
  const int familyBits = ipv4 ? 32 : 128;
  int prefix = familyBits;
  if (slash != std::string::npos) {
    const char* first = text.data() + slash + 1;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, prefix);
    if (first == last || error != std::errc() || end != last || prefix < 0 || prefix > familyBits)
      return std::nullopt;
  }
  AddressRule rule;
  rule.address_ = *address;
  rule.prefix_ = ipv4 ? 96 + prefix : prefix;
  // Host bits beyond the prefix are a typo more often than a wish: "10.1.2.3/8" is refused.
  std::array<unsigned char, 16> network = rule.address_;
  for (int bit = rule.prefix_; bit < 128; ++bit)
    network[bit / 8] = static_cast<unsigned char>(network[bit / 8] & ~(0x80 >> (bit % 8)));
  if (network != rule.address_)
    return std::nullopt;
  return rule;
}

bool AddressRule::Matches(const std::string& peer) const {
  bool ipv4 = false;
  const auto address = ParseAddress(peer, ipv4);
  return address && SamePrefix(*address, address_, prefix_);
}

}  // namespace swmail::tool
