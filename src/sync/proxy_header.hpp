// The PROXY protocol header a load balancer (HAProxy's send-proxy and send-proxy-v2) writes in front of a
// connection, so that the server learns the address of the peer the balancer took the connection from.
//
// Nothing here does I/O: the owner feeds the first bytes of a connection and acts on the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace swmail::sync {

/// What the first bytes of a connection hold.
enum class ProxyStatus {
  NeedMore,  ///< a header begun and not yet whole (never more than `kMaxProxyHeader` bytes)
  Done,      ///< a whole header: see `ProxyHeader`
  Invalid,   ///< no PROXY header, or a malformed one
};

/// The longest header accepted: a version 1 line is at most 107 bytes, a version 2 header 16 bytes and
/// its addresses and extensions, bounded here.
inline constexpr std::size_t kMaxProxyHeader = 16 + 2048;

struct ProxyHeader {
  std::size_t length = 0;  ///< bytes the header takes; the connection's own bytes follow
  /// False for a connection of the balancer's own (a version 2 LOCAL command, a version 1 UNKNOWN): the
  /// peer is then the balancer itself.
  bool proxied = false;
  std::string address;  ///< the source's numeric address (IPv4-mapped IPv6 shown as IPv4)
  std::int32_t port = 0;
};

/// Reads a version 1 or version 2 header at the start of `bytes`.
ProxyStatus ParseProxyHeader(std::span<const std::uint8_t> bytes, ProxyHeader& header);

}  // namespace swmail::sync
