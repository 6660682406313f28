/*
 * Checks server address parsing and the reading of a whole "dns" section. The default port follows
 * the scheme: 53 for plain, udp and tcp, 853 for tls, 443 for https, and https without a path gets
 * "/dns-query".
 */
#include "core/dns/settings.h"

#include <gtest/gtest.h>

#include "core/config/config.h"

namespace core::dns {
namespace {

using Kind = ServerAddress::Kind;

TEST(DnsServerAddress, ParsesEveryForm) {
  struct Case {
    const char* text;
    Kind kind;
    const char* host;
    uint16_t port;
    const char* path;
  };
  // A bare IPv6 address without brackets is taken whole as the host, with port 53.
  const Case cases[] = {
      {"1.1.1.1", Kind::kUdp, "1.1.1.1", 53, ""},
      {"1.1.1.1:5353", Kind::kUdp, "1.1.1.1", 5353, ""},
      {"2001:db8::1", Kind::kUdp, "2001:db8::1", 53, ""},
      {"[2001:db8::1]:54", Kind::kUdp, "2001:db8::1", 54, ""},
      {"udp://dns.example", Kind::kUdp, "dns.example", 53, ""},
      {"tcp://9.9.9.9", Kind::kTcp, "9.9.9.9", 53, ""},
      {"tls://dns.example", Kind::kTls, "dns.example", 853, ""},
      {"tls://dns.example:8853", Kind::kTls, "dns.example", 8853, ""},
      {"https://doh.example/dns-query", Kind::kHttps, "doh.example", 443, "/dns-query"},
      {"https://doh.example:8443", Kind::kHttps, "doh.example", 8443, "/dns-query"},
      {"https://1.1.1.1/q?x=1", Kind::kHttps, "1.1.1.1", 443, "/q?x=1"},
  };
  // Each accepted form must yield exactly the kind, host, port and path of its row.
  for (const auto& c : cases) {
    std::string why;
    auto s = ParseServer(c.text, why);
    ASSERT_TRUE(s) << c.text << ": " << why;
    EXPECT_EQ(s->kind, c.kind) << c.text;
    EXPECT_EQ(s->host, c.host) << c.text;
    EXPECT_EQ(s->port, c.port) << c.text;
    EXPECT_EQ(s->path, c.path) << c.text;
  }
  // Each rejected form must both fail and leave a non-empty reason.
  for (const char* bad : {"dhcp://en0", "quic://dns.example", "tls://", "udp://a:b", "1.1.1.1:0",
                          "tcp://dns.example/path"}) {
    std::string why;
    EXPECT_FALSE(ParseServer(bad, why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(DnsSettings, ReadsTheSection) {
  // One section with every key: a single fallback text, a policy pattern with two servers, and a
  // global-nameserver kept as written.
  auto s = ParseSettings(nlohmann::ordered_json::parse(R"({
    "enable": true, "listen": "127.0.0.1:5353", "ipv6": true,
    "nameserver": ["1.1.1.1", "tls://dns.example"], "fallback": "9.9.9.9",
    "default-nameserver": ["8.8.8.8"], "global-nameserver": ["https://doh.example/dns-query"],
    "enhanced-mode": "fake-ip", "fake-ip-range": "10.10.0.0/16", "fake-ip-filter": ["*.lan"],
    "nameserver-policy": {"+.corp.example": ["10.0.0.53", "tcp://10.0.0.54"]}})"));
  EXPECT_TRUE(s.enable);
  EXPECT_TRUE(s.ipv6);
  EXPECT_EQ(s.nameserver.size(), 2u);
  ASSERT_EQ(s.fallback.size(), 1u);
  EXPECT_EQ(s.fallback[0].host, "9.9.9.9");
  EXPECT_EQ(s.global_nameserver, std::vector<std::string>{"https://doh.example/dns-query"});
  EXPECT_EQ(s.mode, EnhancedMode::kFakeIp);
  EXPECT_EQ(s.fake_ip_range, "10.10.0.0/16");
  ASSERT_EQ(s.policy.size(), 1u);
  EXPECT_EQ(s.policy[0].first, "+.corp.example");
  EXPECT_EQ(s.policy[0].second.size(), 2u);
  EXPECT_EQ(ParseListen(s.listen)->port(), 5353);
  // An empty host before the colon means every IPv4 address.
  EXPECT_EQ(ParseListen(":53")->address().to_string(), "0.0.0.0");
  // Absent or off: nothing is required.
  EXPECT_FALSE(ParseSettings(nlohmann::ordered_json::object()).enable);
  // Absent or disabled, the section needs no nameserver and does not throw.
  EXPECT_NO_THROW(ParseSettings(nlohmann::ordered_json::parse(R"({"enable": false})")));
}

}  // namespace
}  // namespace core::dns
