/*
 * Tests rule parsing and RuleSet::Match on a table of destinations, the single resolution per
 * connection, the error text for bad lines, the geo database fallback and LAN classification. The
 * tests use a dns::Resolver given name and address pairs, the test MaxMind file in the directory
 * VUSK_RULES_TESTDATA names, and, in one test, the system's legacy database file.
 */
#include "core/rules/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/config.h"

namespace core::rules {
namespace {

const std::string kTestData = VUSK_RULES_TESTDATA;

// Runs Match on a fresh io_context and returns the chosen target ("" for none).
std::string Route(const RuleSet& set, Metadata md, dns::Resolver& resolver) {
  // A fresh io_context per call: run returns once the spawned coroutine, its only work, finishes.
  // md is a by-value copy, so each case starts with no resolved address and resolve_tried clear.
  asio::io_context io;
  std::string target;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        const Rule* r = co_await set.Match(md, resolver);
        target = r ? r->target : "";
      },
      asio::detached);
  io.run();
  return target;
}

// An empty ip leaves dst_ip unset, so the case goes by host alone. The fixed source address and
// port 50000 fall outside the SRC-IP-CIDR and SRC-PORT rules, so only cases that change them hit
// those rules.
Metadata Dest(std::string host, std::string ip, uint16_t port, Network net = Network::kTcp) {
  Metadata md;
  md.network = net;
  md.host = std::move(host);
  if (!ip.empty()) md.dst_ip = ParseIp(ip);
  md.dst_port = port;
  md.src_ip = asio::ip::make_address("192.168.1.20");
  md.src_port = 50000;
  return md;
}

TEST(RulesTest, TableOfDestinationsPicksExpectedProxy) {
  // Order matters because the first match wins: each case must slip past every rule above the one
  // it expects.
  RuleSet set(
      {
          "DOMAIN,exact.example,Exact",
          "DOMAIN-SUFFIX,google.com,Suffix",
          "DOMAIN-KEYWORD,tracker,Keyword",
          "DOMAIN-REGEX,^img[0-9]+\\.cdn\\.,Regex",
          "DST-PORT,53,Dns",
          "SRC-PORT,40000-40010,SrcPort",
          "NETWORK,udp,Udp",
          "IP-CIDR,198.51.100.0/24,NoResolve,no-resolve",
          "IP-CIDR,203.0.113.0/24,Cidr",
          "IP-CIDR6,2001:db8::/32,Cidr6",
          "SRC-IP-CIDR,10.9.0.0/16,SrcCidr",
          "GEOIP,LAN,Lan",
          "GEOIP,CN,China",
          "MATCH,Final",
      },
      [](const std::string&) { return true; }, [] { return OpenMmdb(kTestData + "/test.mmdb"); });
  // The names resolve into the IP rules below; "nothing.invalid" is absent, so its resolution
  // fails and it ends at MATCH.
  dns::Resolver resolver({{"hidden.example", "198.51.100.7"},
                          {"cn.example", "1.0.1.9"},
                          {"cidr.example", "203.0.113.5"}},
                         true);

  struct Case {
    std::string name;
    Metadata md;
    std::string want;
  };
  // Host x.example and port 80 pass the earlier rules; source port 40005 lies in 40000-40010.
  Metadata src_port = Dest("x.example", "", 80);
  src_port.src_port = 40005;
  // The empty host skips the domain rules, and port 443 over TCP skips the port and network rules,
  // so the source CIDR decides.
  Metadata src_ip = Dest("", "93.184.216.34", 443);
  src_ip.src_ip = asio::ip::make_address("10.9.3.4");
  const Case cases[] = {
      {"exact domain", Dest("exact.example", "", 443), "Exact"},
      {"exact needs whole name", Dest("a.exact.example", "", 443), "Final"},
      {"suffix itself", Dest("google.com", "", 443), "Suffix"},
      {"suffix subdomain any case", Dest("WWW.Google.COM", "", 443), "Suffix"},
      {"suffix needs a dot boundary", Dest("notgoogle.com", "", 443), "Final"},
      {"keyword", Dest("ads.tracker.net", "", 80), "Keyword"},
      {"regex", Dest("img12.cdn.example", "", 80), "Regex"},
      {"dst port", Dest("", "9.9.9.9", 53), "Dns"},
      {"src port range", src_port, "SrcPort"},
      {"network udp", Dest("", "9.9.9.9", 443, Network::kUdp), "Udp"},
      {"no-resolve skips a name", Dest("hidden.example", "", 80), "Final"},
      {"no-resolve matches an address", Dest("", "198.51.100.7", 80), "NoResolve"},
      {"name resolved for an ip rule", Dest("cidr.example", "", 80), "Cidr"},
      {"ipv6 cidr", Dest("", "2001:db8::5", 80), "Cidr6"},
      {"ipv4-mapped address", Dest("", "::ffff:203.0.113.9", 80), "Cidr"},
      {"source cidr", src_ip, "SrcCidr"},
      {"private address is LAN", Dest("", "192.168.3.3", 80), "Lan"},
      {"loopback is LAN", Dest("", "127.0.0.1", 80), "Lan"},
      {"geoip country", Dest("", "1.0.1.200", 80), "China"},
      {"geoip after resolving", Dest("cn.example", "", 80), "China"},
      {"other country falls to match", Dest("", "8.8.8.8", 80), "Final"},
      {"unresolvable name falls to match", Dest("nothing.invalid", "", 80), "Final"},
  };
  for (const auto& c : cases) EXPECT_EQ(Route(set, c.md, resolver), c.want) << c.name;
}

TEST(RulesTest, ResolvesOncePerConnection) {
  RuleSet set(
      {"IP-CIDR,10.0.0.0/8,A", "IP-CIDR,203.0.113.0/24,B", "MATCH,C"},
      [](const std::string&) { return true; }, [] { return nullptr; });
  dns::Resolver resolver({{"h.example", "203.0.113.1"}}, false);
  // The first IP rule triggers the lookup and fails to match; B then matches on the stored address
  // without another lookup.
  Metadata md = Dest("h.example", "", 80);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        const Rule* r = co_await set.Match(md, resolver);
        EXPECT_EQ(r->target, "B");
      },
      asio::detached);
  io.run();
  // md is captured by reference, so the flag and the address that Match wrote are visible here.
  EXPECT_TRUE(md.resolve_tried);
  EXPECT_EQ(md.dst_ip->to_string(), "203.0.113.1");
}

TEST(RulesTest, BadRulesNameTheRuleAndReason) {
  auto known = [](const std::string& name) { return name == "P"; };
  struct Case {
    std::string line, error;
  };
  const Case cases[] = {
      {"DOMAIN,a.com", "want TYPE,payload,target"},
      {"NOPE,a,P", "unknown rule type \"NOPE\""},
      {"DOMAIN,a.com,Q", "unknown proxy \"Q\""},
      {"IP-CIDR,10.0.0.0/33,P", "bad network"},
      {"IP-CIDR,banana,P", "bad network"},
      {"DST-PORT,70000,P", "bad port"},
      {"DOMAIN-REGEX,(,P", "bad regular expression"},
      {"IP-CIDR,10.0.0.0/8,P,maybe", "unknown option"},
      {"MATCH", "want MATCH,target"},
  };
  for (const auto& c : cases) {
    try {
      // The valid first line puts the bad line at index 1, so the prefix check confirms that both
      // index and quoted line are prepended.
      RuleSet set({"DOMAIN,ok.com,P", c.line}, known, [] { return nullptr; });
      ADD_FAILURE() << "accepted " << c.line;
    } catch (const config::ConfigError& e) {
      std::string msg = e.what();
      EXPECT_EQ(msg.rfind("rules[1] \"" + c.line + "\": ", 0), 0u) << msg;
      // A substring check, because messages carry extra detail such as the payload.
      EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    }
  }
}

TEST(GeoTest, FallsBackToLegacyDatabaseWhenMmdbIsUnreadable) {
  // The process id keeps this directory apart from other test runs.
  auto dir = std::filesystem::temp_directory_path() / ("geo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // An unreadable MaxMind file forces the fallback to the legacy file.
  std::ofstream(dir / "Country.mmdb") << "not a database";
  // This test needs the legacy database at this system path.
  std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", dir / "GeoIP.dat",
                             std::filesystem::copy_options::overwrite_existing);
  auto db = OpenGeoDb(dir.string());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Lookup(asio::ip::make_address("8.8.8.8")), "US");
  // Once a valid MaxMind file is present, OpenGeoDb prefers it over the legacy file.
  std::filesystem::copy_file(kTestData + "/test.mmdb", dir / "Country.mmdb",
                             std::filesystem::copy_options::overwrite_existing);
  db = OpenGeoDb(dir.string());
  EXPECT_EQ(db->Lookup(asio::ip::make_address("203.0.113.1")), "JP");  // from the mmdb
  std::filesystem::remove_all(dir);
  // With the directory gone, neither file opens and the result is nullptr.
  EXPECT_EQ(OpenGeoDb(dir.string()), nullptr);
}

TEST(GeoTest, LanAddresses) {
  for (const char* ip : {"10.1.1.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "127.0.0.1",
                         "169.254.1.1", "::1", "fd00::1", "fe80::1", "::ffff:10.0.0.1"}) {
    EXPECT_EQ(CountryOf(nullptr, asio::ip::make_address(ip)), "LAN") << ip;
  }
  for (const char* ip : {"172.32.0.1", "8.8.8.8", "2001:4860::1"}) {
    // Without a database a non-LAN address gives an empty string, so it differs from "LAN".
    EXPECT_NE(CountryOf(nullptr, asio::ip::make_address(ip)), "LAN") << ip;
  }
}

}  // namespace
}  // namespace core::rules
