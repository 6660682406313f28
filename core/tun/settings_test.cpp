/*
 * Tests for reading the "tun" section: a full valid object, a table of bad values that must each
 * throw a ConfigError naming their key, DNS-hijack matching by protocol, address and port, and
 * which addresses count as inside the device networks.
 */
#include <gtest/gtest.h>

#include "core/tun/addresses.h"
#include "core/tun/routes_linux.h"
#include "core/tun/tun.h"
#include "core/tun/udp.h"

namespace core::tun {
namespace {

using config::Json;

TEST(Settings, ReadsTheClientsTunObject) {
  auto s = Settings::FromJson(Json::parse(R"({
    "enable": true, "stack": "gvisor", "auto-route": true, "auto-detect-interface": true,
    "endpoint-independent-nat": true,
    "inet4-route-address": ["1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                            "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"],
    "inet6-route-address": ["::/1", "8000::/1"],
    "dns-hijack": ["any:53"], "device": "utun3"})"));
  EXPECT_TRUE(s.enable);
  EXPECT_EQ(s.device, "utun3");
  EXPECT_TRUE(s.auto_route && s.auto_detect_interface && s.endpoint_independent_nat);
  EXPECT_EQ(s.inet4_route_address.size(), 8u);
  EXPECT_EQ(s.inet6_route_address.size(), 2u);
  ASSERT_EQ(s.dns_hijack.size(), 1u);
  EXPECT_EQ(s.dns_hijack[0], (HijackTarget{true, true, std::nullopt, 53}));
  // An empty object gives the default device name.
  EXPECT_EQ(Settings::FromJson(Json::object()).device, "utun0");
}

// Each case must throw, and the error text must contain the key. The cases cover a non-boolean
// flag, a path and an overlong name for device, host bits set, the wrong address family, a string
// where a list is needed, a port above 65535, and a host name.
TEST(Settings, RefusesBadValuesNamingTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"enable": "yes"})", "enable"},
      {R"({"device": "../etc"})", "device"},
      {R"({"device": "averyveryverylongname"})", "device"},
      {R"({"inet4-route-address": ["1.0.0.1/8"]})", "inet4-route-address"},
      {R"({"inet4-route-address": ["::/1"]})", "inet4-route-address"},
      {R"({"inet6-route-address": ["1.0.0.0/8"]})", "inet6-route-address"},
      {R"({"inet6-route-address": "::/1"})", "inet6-route-address"},
      {R"({"dns-hijack": ["any:99999"]})", "dns-hijack"},
      {R"({"dns-hijack": ["example.com:53"]})", "dns-hijack"},
  };
  for (auto [text, key] : cases) {
    try {
      Settings::FromJson(Json::parse(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const config::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, DnsHijackTargets) {
  auto s = Settings::FromJson(
      Json::parse(R"({"dns-hijack": ["udp://any:53", "tcp://8.8.8.8:53", "[2001:db8::1]:5353"]})"));
  auto ep = [](const char* ip, uint16_t port) {
    return Endpoint{asio::ip::make_address(ip), port};
  };
  struct Case {
    bool tcp;
    Endpoint dst;
    bool want;
  };
  const Case cases[] = {
      {false, ep("1.1.1.1", 53), true},        {true, ep("1.1.1.1", 53), false},
      {true, ep("8.8.8.8", 53), true},         {false, ep("1.1.1.1", 54), false},
      {false, ep("2001:db8::1", 5353), true},  {true, ep("2001:db8::1", 5353), true},
      {false, ep("2001:db8::2", 5353), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Hijacks(s.dns_hijack, c.tcp, c.dst), c.want) << ToString(c.dst) << " tcp=" << c.tcp;
}

TEST(Addresses, TheDeviceNetworksAreRecognised) {
  for (const char* ip : {"198.18.0.0", "198.18.0.1", "198.18.0.2", "198.18.0.3",
                         "fdfe:dcba:9876::", "fdfe:dcba:9876::2"})
    EXPECT_TRUE(InDeviceNetwork(asio::ip::make_address(ip))) << ip;
  for (const char* ip : {"198.18.0.4", "198.18.1.1", "fdfe:dcba:9876::4", "1.1.1.1"})
    EXPECT_FALSE(InDeviceNetwork(asio::ip::make_address(ip))) << ip;
}

}  // namespace
}  // namespace core::tun
