/*
 * Recognises a PROXY header, in its text or its binary form, at the start of a connection's bytes
 * and extracts the source address and port. Nothing is kept between calls: on NeedMore the caller
 * adds bytes and passes them all again from the first. The entry point picks the form by its
 * opening bytes, and that form's parser fills the header, which counts only after Done, since a
 * refusal may leave it partly filled.
 */
#include "sync/proxy_header.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace swmail::sync {
namespace {

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Start = "PROXY ";
constexpr std::size_t kV1Longest = 107;

// The canonical text of an address, or empty when `text` is none of family `family`.
std::string Canonical(int family, std::string_view text) {
  std::array<unsigned char, 16> raw{};
  char out[INET6_ADDRSTRLEN];
  const std::string copy(text);
  if (inet_pton(family, copy.c_str(), raw.data()) != 1)
    return {};
  return inet_ntop(family, raw.data(), out, sizeof out) ? std::string(out) : std::string();
}

std::string FromRaw(int family, const std::uint8_t* raw) {
  char out[INET6_ADDRSTRLEN];
  if (family == AF_INET6) {
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, raw))
      return FromRaw(AF_INET, raw + 12);
  }
  return inet_ntop(family, raw, out, sizeof out) ? std::string(out) : std::string();
}

bool ParsePort(std::string_view text, std::int32_t& port) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so it must have reached the end of the
  // text: "80x" is refused, as are "-1", "65536" and "080", while "0" passes.
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535 ||
      (text.size() > 1 && text[0] == '0'))
    return false;
  port = value;
  return true;
}

// "PROXY TCP4 <src> <dst> <sport> <dport>\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN ...\r\n".
ProxyStatus ParseV1(std::span<const std::uint8_t> bytes, ProxyHeader& header) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), kV1Longest));
  const auto end = text.find("\r\n");
  // The line end must lie within the first 107 bytes: with 50 bytes and none found, more may come;
  // with 107 or more the line is refused.
  if (end == std::string_view::npos)
    return bytes.size() >= kV1Longest ? ProxyStatus::Invalid : ProxyStatus::NeedMore;
  std::vector<std::string_view> words;
  std::string_view rest = text.substr(0, end);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  header = ProxyHeader();
  header.length = end + 2;
  if (words.size() >= 2 && words[1] == "UNKNOWN")
    return ProxyStatus::Done;
  if (words.size() != 6 || (words[1] != "TCP4" && words[1] != "TCP6"))
    return ProxyStatus::Invalid;
  const int family = words[1] == "TCP4" ? AF_INET : AF_INET6;
  std::int32_t destinationPort = 0;
  header.address = Canonical(family, words[2]);
  if (header.address.empty() || Canonical(family, words[3]).empty() || !ParsePort(words[4], header.port) ||
      !ParsePort(words[5], destinationPort))
    return ProxyStatus::Invalid;
  // Going through the raw bytes gives an IPv4-mapped source the same IPv4 text as a version 2
  // header would.
  if (family == AF_INET6) {
    std::array<std::uint8_t, 16> raw{};
    inet_pton(AF_INET6, header.address.c_str(), raw.data());
    header.address = FromRaw(AF_INET6, raw.data());
  }
  header.proxied = true;
  return ProxyStatus::Done;
}

// The 12-byte signature, version and command, family and protocol, length (big-endian), addresses.
ProxyStatus ParseV2(std::span<const std::uint8_t> bytes, ProxyHeader& header) {
  if (bytes.size() < 16)
    return ProxyStatus::NeedMore;
  const std::uint8_t versionCommand = bytes[12], family = bytes[13];
  // Bytes 0x00 0x0C give 12, so a header of 28 bytes. A length over the bound is refused below
  // before its bytes are waited for.
  const std::size_t length = (std::size_t{bytes[14]} << 8) | bytes[15];
  if ((versionCommand >> 4) != 2 || (versionCommand & 0x0F) > 1 || 16 + length > kMaxProxyHeader)
    return ProxyStatus::Invalid;
  if (bytes.size() < 16 + length)
    return ProxyStatus::NeedMore;
  header = ProxyHeader();
  header.length = 16 + length;
  if ((versionCommand & 0x0F) == 0)
    return ProxyStatus::Done;  // LOCAL: the balancer's own connection
  const std::uint8_t* body = bytes.data() + 16;
  // The body holds the source and destination addresses, 4 bytes each, then their ports, so the
  // source port is at 8: 0x1F 0x90 is 8080. A longer body is accepted, and the header's length
  // covers the rest.
  if (family == 0x11 && length >= 12) {  // TCP over IPv4
    header.address = FromRaw(AF_INET, body);
    header.port = (body[8] << 8) | body[9];
  } else if (family == 0x21 && length >= 36) {  // TCP over IPv6
    header.address = FromRaw(AF_INET6, body);
    header.port = (body[32] << 8) | body[33];
  } else if ((family >> 4) == 0) {
    return ProxyStatus::Done;  // unspecified family: keep the balancer's address
  } else {
    return ProxyStatus::Invalid;
  }
  header.proxied = !header.address.empty();
  return header.proxied ? ProxyStatus::Done : ProxyStatus::Invalid;
}

}  // namespace

ProxyStatus ParseProxyHeader(std::span<const std::uint8_t> bytes, ProxyHeader& header) {
  // Only as many bytes as have arrived are compared, so a lone 0x0D or "PRO" yields NeedMore,
  // while a first byte that fits neither form is Invalid at once.
  const std::size_t v2Seen = std::min(bytes.size(), kV2Signature.size());
  if (v2Seen > 0 &&
      std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(v2Seen), kV2Signature.begin()))
    return v2Seen < kV2Signature.size() ? ProxyStatus::NeedMore : ParseV2(bytes, header);
  const std::size_t v1Seen = std::min(bytes.size(), kV1Start.size());
  if (v1Seen > 0 &&
      std::string_view(reinterpret_cast<const char*>(bytes.data()), v1Seen) == kV1Start.substr(0, v1Seen))
    return v1Seen < kV1Start.size() ? ProxyStatus::NeedMore : ParseV1(bytes, header);
  return bytes.empty() ? ProxyStatus::NeedMore : ProxyStatus::Invalid;
}

}  // namespace swmail::sync
