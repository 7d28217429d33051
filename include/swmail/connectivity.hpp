// SWMail: the connectivity probe, which tells whether the machine is on-line and describes its connection
// with the platform's connection flag bits.
//
// The system probe counts the machine as on-line through the LAN when a default route (IPv4 or IPv6) goes
// over an interface that is up, running and not a loopback interface. It then reports
// `kConnectionLan | kConnectionConfigured` (0x42); otherwise it reports `kConnectionOffline` (0x20) and
// not on-line. Modem, proxy and dial-up bits are never set on this platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "swmail/export.hpp"

namespace swmail {

/// The platform's connection flag bits.
enum ConnectionFlag : std::uint32_t {
  kConnectionModem = 0x01,
  kConnectionLan = 0x02,
  kConnectionProxy = 0x04,
  kConnectionModemBusy = 0x08,
  kConnectionRasInstalled = 0x10,
  kConnectionOffline = 0x20,
  kConnectionConfigured = 0x40,
};

/// Answers whether the machine has a connection. Called on the caller's thread; synchronous.
class SWMAIL_API ConnectivityProbe {
 public:
  virtual ~ConnectivityProbe() = default;
  /// Fills `flags` with the connection flag bits and returns true when the machine has a connection.
  virtual bool GetConnectedState(std::uint32_t& flags) = 0;
};

/// A network interface as the probe sees it.
struct SWMAIL_API NetworkInterface {
  std::string name;
  bool up = false;       ///< administratively up
  bool running = false;  ///< operational (carrier present)
  bool loopback = false;
};

/// The probe's answer.
struct SWMAIL_API ConnectedState {
  bool connected = false;
  std::uint32_t flags = 0;
  bool operator==(const ConnectedState&) const = default;
};

/// Judges the connection from the interfaces and the routing tables in the kernel's text forms
/// (/proc/net/route with its header line, /proc/net/ipv6_route). Lines that cannot be read are skipped;
/// rejecting routes ("unreachable") and routes that are not up never count.
SWMAIL_API ConnectedState EvaluateConnectivity(const std::vector<NetworkInterface>& interfaces,
                                               std::string_view ipv4Routes, std::string_view ipv6Routes);

/// The interfaces of this machine (getifaddrs); empty when they cannot be read.
SWMAIL_API std::vector<NetworkInterface> ListNetworkInterfaces();

/// The probe of this machine: the interfaces, and the routing tables read from the given files (a
/// missing file reads as an empty table).
class SWMAIL_API SystemConnectivityProbe : public ConnectivityProbe {
 public:
  struct Options {
    std::filesystem::path ipv4Routes = "/proc/net/route";
    std::filesystem::path ipv6Routes = "/proc/net/ipv6_route";
  };
  SystemConnectivityProbe() = default;
  explicit SystemConnectivityProbe(Options options) : options_(std::move(options)) {}

  bool GetConnectedState(std::uint32_t& flags) override;

 private:
  Options options_;
};

/// Names of the bits set in `flags`, separated by spaces ("LAN CONFIGURED"); unknown bits in hex.
SWMAIL_API std::string DescribeConnectionFlags(std::uint32_t flags);

}  // namespace swmail
