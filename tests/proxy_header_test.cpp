// The PROXY protocol header of a load balancer, versions 1 and 2, whole and split at every offset.
#include "sync/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace swmail::sync {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A version 2 header: PROXY (or LOCAL), the family byte, and the address block.
std::vector<std::uint8_t> V2(std::uint8_t command, std::uint8_t family, std::vector<std::uint8_t> block) {
  // The twelve signature bytes come first. A version 1 header starts with "PROXY", so the first
  // byte already tells the two apart.
  std::vector<std::uint8_t> out = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  // The high half of the byte is the version and the low half the command: command 1 gives 0x21.
  out.push_back(static_cast<std::uint8_t>(0x20 | command));
  out.push_back(family);
  // The block length is two bytes, high byte first: 12 becomes 00 0C and 4000 becomes 0F A0. A
  // block over 65535 bytes would lose its upper bits here.
  out.push_back(static_cast<std::uint8_t>(block.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

TEST(ProxyHeaderTest, HeadersOfBothVersions) {
  // An IPv6 block is 36 bytes: 16 for the source, 16 for the destination and 2 for each port,
  // which puts the source port at offset 32.
  std::vector<std::uint8_t> v6(36, 0);
  v6[15] = 1;                    // ::1
  v6[32] = 0x1F, v6[33] = 0x90;  // port 8080
  std::vector<std::uint8_t> mapped(36, 0);
  // The ports stay zero, hence the expected port 0. The address must come out in its plain IPv4
  // form.
  mapped[10] = mapped[11] = 0xFF, mapped[12] = 10, mapped[15] = 7;  // ::ffff:10.0.0.7
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ProxyStatus status;
    bool proxied;
    std::string address;
    std::int32_t port;
  };
  // The expected address and port are the source's, not the destination's: 0xC4 0x48 is 50248. The
  // "no end" row is 131 bytes without a line end, longer than a version 1 header may be, so it
  // must be refused rather than waited on.
  const std::vector<Case> cases = {
      {"v1 TCP4", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 50312 7500\r\n"), ProxyStatus::Done, true, "192.0.2.7",
       50312},
      {"v1 TCP6", Bytes("PROXY TCP6 2001:db8::7 2001:db8::1 4000 7500\r\n"), ProxyStatus::Done, true,
       "2001:db8::7", 4000},
      {"v1 UNKNOWN", Bytes("PROXY UNKNOWN\r\n"), ProxyStatus::Done, false, "", 0},
      {"v1 bad address", Bytes("PROXY TCP4 192.0.2.999 10.0.0.1 1 2\r\n"), ProxyStatus::Invalid, false, "",
       0},
      {"v1 bad port", Bytes("PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n"), ProxyStatus::Invalid, false, "", 0},
      {"v1 no end", Bytes("PROXY TCP4 " + std::string(120, '1')), ProxyStatus::Invalid, false, "", 0},
      {"v1 family mismatch", Bytes("PROXY TCP4 ::1 ::1 1 2\r\n"), ProxyStatus::Invalid, false, "", 0},
      {"v2 TCP4", V2(1, 0x11, {192, 0, 2, 9, 10, 0, 0, 1, 0xC4, 0x48, 0x1D, 0x4C}), ProxyStatus::Done, true,
       "192.0.2.9", 50248},
      {"v2 TCP6", V2(1, 0x21, v6), ProxyStatus::Done, true, "::1", 8080},
      {"v2 IPv4-mapped", V2(1, 0x21, mapped), ProxyStatus::Done, true, "10.0.0.7", 0},
      {"v2 LOCAL", V2(0, 0x00, {}), ProxyStatus::Done, false, "", 0},
      {"v2 short block", V2(1, 0x11, {1, 2, 3}), ProxyStatus::Invalid, false, "", 0},
      {"v2 bad command", V2(5, 0x11, std::vector<std::uint8_t>(12)), ProxyStatus::Invalid, false, "", 0},
      {"v2 block too long", V2(1, 0x11, std::vector<std::uint8_t>(4000)), ProxyStatus::Invalid, false, "", 0},
      {"a sync frame", {'C', 'L', 'G', 0, 0, 0, 4, 1, 2, 3, 4}, ProxyStatus::Invalid, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The connection's own bytes after the header are not part of it.
    std::vector<std::uint8_t> withMore = c.bytes;
    // With these bytes behind it, a header's reported length can only match if parsing stops
    // exactly at its end.
    withMore.insert(withMore.end(), {'C', 'L', 'G'});
    ProxyHeader header;
    ASSERT_EQ(ParseProxyHeader(withMore, header), c.status);
    // For a refused header only the status is checked; its other fields carry no promise.
    if (c.status != ProxyStatus::Done)
      continue;
    EXPECT_EQ(header.length, c.bytes.size());
    EXPECT_EQ(header.proxied, c.proxied);
    EXPECT_EQ(header.address, c.address);
    EXPECT_EQ(header.port, c.port);
    // Cut anywhere before its end, a whole header waits for more.
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      ProxyHeader partial;
      EXPECT_EQ(ParseProxyHeader(std::span(c.bytes.data(), cut), partial), ProxyStatus::NeedMore) << cut;
    }
  }
}

}  // namespace
}  // namespace swmail::sync
