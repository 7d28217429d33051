// Which peers a server accepts: numeric addresses and networks given on the command line.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace swmail::tool {

/// One address ("192.0.2.7", "2001:db8::1") or network ("10.0.0.0/8", "fd00::/8"). IPv4 addresses
/// also match their IPv4-mapped IPv6 form ("::ffff:10.1.2.3").
class AddressRule {
 public:
  /// The rule `text` stands for, or nullopt when it is neither a numeric address nor one with a prefix
  /// length in range (0 to 32 for IPv4, 0 to 128 for IPv6) and no host bits set.
  static std::optional<AddressRule> Parse(const std::string& text);

  /// True when the numeric address `peer` lies in the rule; a text that is no numeric address never does.
  bool Matches(const std::string& peer) const;

 private:
  std::array<unsigned char, 16> address_{};  // IPv4 as IPv4-mapped IPv6
  int prefix_ = 128;
};

}  // namespace swmail::tool
