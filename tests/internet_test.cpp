/*
 * Checks how the on-line state is worked out and passed to callers. A probe with a fixed answer
 * tests the functions that narrow the flags to a 16-bit mode, while the evaluation of routes runs
 * on made-up interface lists and routing tables, so neither depends on the machine. The system
 * probe is then run on files in a temporary folder and once on the real tables, where only the
 * consistency of its answer can be checked.
 */
#include "swmail/internet.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "registry_test_support.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

// Gives the same answer on every call and overwrites whatever flags come in, so a test decides
// exactly what the code above the probe sees.
class FixedProbe : public ConnectivityProbe {
 public:
  FixedProbe(bool connected, std::uint32_t flags) : connected_(connected), flags_(flags) {}
  bool GetConnectedState(std::uint32_t& flags) override {
    flags = flags_;
    return connected_;
  }

 private:
  bool connected_;
  std::uint32_t flags_;
};

TEST(Internet, TheFlagsComeOutWhateverTheModePassedIn) {
  struct Case {
    bool connected;
    std::uint32_t flags;
  } cases[] = {{true, kConnectionLan | kConnectionConfigured},
               {false, kConnectionOffline},
               {false, 0},
               {true, 0x7FFF}};
  for (const Case& c : cases) {
    FixedProbe probe(c.connected, c.flags);
    // The mode is output only: whichever of these values it starts with, the flags must replace it
    // completely.
    for (const std::int16_t before : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{1234}}) {
      std::int16_t mode = before;
      EXPECT_EQ(IsConnectedToInternet(probe, mode), c.connected);
      EXPECT_EQ(mode, static_cast<std::int16_t>(c.flags));
      mode = before;
      EXPECT_EQ(QueryConnectedState(probe, mode), c.connected);
      EXPECT_EQ(mode, static_cast<std::int16_t>(c.flags));
    }
  }
}

TEST(Internet, FlagsThatDoNotFitSixteenBitsAreAnOverflow) {
  // 0x8000 is 32768, one more than the mode can hold. The error has to come before the assignment,
  // so the mode keeps its 7.
  FixedProbe probe(true, 0x8000);
  std::int16_t mode = 7;
  try {
    QueryConnectedState(probe, mode);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), kErrOverflow);
  }
  EXPECT_EQ(mode, 7);
}

TEST(Internet, LoadPhoneEntriesIsAlwaysEmpty) {
  int control = 5;
  EXPECT_EQ(LoadPhoneEntries(nullptr), Variant(Empty{}));
  EXPECT_EQ(LoadPhoneEntries(&control), Variant(Empty{}));
  EXPECT_EQ(control, 5);
}

constexpr const char* kIpv4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// A default route has destination and mask zero. The lowest bit of the flags column marks the
// route as up: 0003 has it, and the 0002 used further down does not.
constexpr const char* kIpv4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
constexpr const char* kIpv4Subnet = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
constexpr const char* kIpv6Default =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n";
// The destination is a default one too, but the flags 00200200 lack the lowest bit, so it must not
// count as a usable route.
constexpr const char* kIpv6Unreachable =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       eth0\n";
// The prefix length is hexadecimal: 40 means 64 bits, so this is a subnet and not a default route.
constexpr const char* kIpv6Subnet =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";

TEST(Connectivity, ADefaultRouteOverAnUpNonLoopbackInterfaceIsOnLineThroughTheLan) {
  // After the name come three flags: up, with carrier, and loopback. An interface counts only with
  // the first two set and the third clear.
  const std::vector<NetworkInterface> up{{"lo", true, true, true}, {"eth0", true, true, false}};
  const std::vector<NetworkInterface> down{{"lo", true, true, true}, {"eth0", true, false, false}};
  const std::vector<NetworkInterface> adminDown{{"eth0", false, false, false}};
  const std::vector<NetworkInterface> loopbackOnly{{"eth0", true, true, true}};
  // 0x42 is the LAN bit 0x02 together with the configured bit 0x40; 0x20 is the off-line bit
  // alone.
  const ConnectedState online{true, 0x42};
  const ConnectedState offline{false, 0x20};
  const std::string v4 = std::string(kIpv4Header) + kIpv4Subnet + kIpv4Default;
  const std::string v4SubnetOnly = std::string(kIpv4Header) + kIpv4Subnet;
  const std::string v4DefaultDown =
      std::string(kIpv4Header) + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\n";
  struct Case {
    const char* what;
    // The case with an empty list binds this reference to a temporary, which brace initialisation
    // keeps alive as long as the array.
    const std::vector<NetworkInterface>& interfaces;
    std::string ipv4;
    std::string ipv6;
    ConnectedState expected;
  } cases[] = {
      {"IPv4 default route", up, v4, "", online},
      {"IPv6 default route", up, std::string(kIpv4Header), std::string(kIpv6Subnet) + kIpv6Default, online},
      {"subnet routes only", up, v4SubnetOnly, kIpv6Subnet, offline},
      {"unreachable IPv6 default", up, "", kIpv6Unreachable, offline},
      {"default route not up", up, v4DefaultDown, "", offline},
      {"interface without carrier", down, v4, kIpv6Default, offline},
      {"interface down", adminDown, v4, "", offline},
      {"loopback interface", loopbackOnly, v4, "", offline},
      {"interface unknown", {}, v4, kIpv6Default, offline},
      {"no tables", up, "", "", offline},
      {"garbage", up, "x\n\n0 0 0\n\t\t\n" + std::string(kIpv4Header), "short line\n", offline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateConnectivity(c.interfaces, c.ipv4, c.ipv6), c.expected) << c.what;
  }
  // The first line of the IPv4 table is its header, even if it looked like a route.
  EXPECT_EQ(EvaluateConnectivity(up, kIpv4Default, ""), offline);
}

TEST(Connectivity, TheSystemProbeReadsTheGivenTables) {
  test::TempFolder folder;
  const auto v4 = folder.Path() / "route";
  // Each unnamed stream is closed at the end of its statement, so the contents are written before
  // a probe opens the file.
  std::ofstream(v4) << kIpv4Header << kIpv4Default;
  // With only a loopback-named default route the answer is off-line on any machine.
  std::ofstream(folder.Path() / "loroute")
      << kIpv4Header << "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n";
  // Tables that cannot be read mean off-line, not an error.
  SystemConnectivityProbe missing({folder.Path() / "none", folder.Path() / "none6"});
  std::uint32_t flags = 0;
  EXPECT_FALSE(missing.GetConnectedState(flags));
  EXPECT_EQ(flags, static_cast<std::uint32_t>(kConnectionOffline));
  SystemConnectivityProbe loopback({folder.Path() / "loroute", folder.Path() / "none6"});
  EXPECT_FALSE(loopback.GetConnectedState(flags));
  // The real tables give some answer with consistent flags.
  SystemConnectivityProbe real;
  const bool connected = real.GetConnectedState(flags);
  EXPECT_EQ(flags, connected ? 0x42u : 0x20u);
  EXPECT_FALSE(ListNetworkInterfaces().empty());
}

TEST(Connectivity, DescribesTheFlags) {
  EXPECT_EQ(DescribeConnectionFlags(0x42), "LAN CONFIGURED");
  EXPECT_EQ(DescribeConnectionFlags(0x20), "OFFLINE");
  EXPECT_EQ(DescribeConnectionFlags(0), "");
  // Bits without a name are gathered into one hexadecimal rest: 0x181 is the modem bit 0x01 plus
  // 0x180.
  EXPECT_EQ(DescribeConnectionFlags(0x181), "MODEM 0x180");
}

}  // namespace
}  // namespace swmail
