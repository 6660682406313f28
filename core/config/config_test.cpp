/*
 * Tests Parse and YamlToJson: a full profile read into each field, YAML scalar typing, mode
 * matching in any case, the empty profile, and a table of bad profiles whose error message must
 * begin with the expected text.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

namespace core::config {
namespace {

// Covers a quoted port ("8388"), a group naming another group and DIRECT, and an unknown top-level
// key that must survive in raw.
const char* kProfile = R"(
mixed-port: 7890
allow-lan: true
mode: Global
log-level: warning
unified-delay: true
custom-key: {kept: yes}
dns:
  enable: true
  nameserver: [114.114.114.114]
tun:
  enable: false
  stack: gvisor
proxies:
  - {name: "a", type: socks5, server: 127.0.0.1, port: 1080, password: "0123", flag: yes}
  - {name: "b", type: ss, server: example.com, port: "8388", cipher: aes-128-gcm, password: pw}
proxy-groups:
  - {name: Proxies, type: select, proxies: [a, b]}
  - {name: China, type: select, proxies: [Proxies, DIRECT]}
  - {name: Auto, type: url-test, proxies: [a, b], url: "http://x/", interval: 300, tolerance: 50}
rules:
  - DOMAIN-SUFFIX,cn,China
  - MATCH,Proxies
)";

TEST(ConfigTest, LoadsAProfile) {
  Config cfg = Parse(kProfile);
  EXPECT_EQ(cfg.mode, Mode::kGlobal);
  EXPECT_EQ(cfg.mixed_port, 7890);
  EXPECT_TRUE(cfg.allow_lan);
  EXPECT_EQ(cfg.log_level, log::Level::kWarning);
  EXPECT_TRUE(cfg.unified_delay);
  EXPECT_EQ(cfg.dns["nameserver"][0], "114.114.114.114");
  EXPECT_EQ(cfg.tun["stack"], "gvisor");
  ASSERT_EQ(cfg.proxies.size(), 2u);
  ASSERT_EQ(cfg.groups.size(), 3u);
  EXPECT_EQ(cfg.groups[1].proxies, (std::vector<std::string>{"Proxies", "DIRECT"}));
  EXPECT_EQ(cfg.groups[2].interval, 300);
  EXPECT_EQ(cfg.groups[2].tolerance, 50);
  EXPECT_EQ(cfg.rules.size(), 2u);
  EXPECT_EQ(cfg.raw["custom-key"]["kept"], "yes");
}

TEST(ConfigTest, ScalarsKeepTheirYamlType) {
  // Quoted scalars stay text. Plain 0123 becomes 123. yes and on stay text because only true/false
  // become booleans, and ~ becomes null.
  Json doc = YamlToJson(R"({a: "0123", b: 0123, c: yes, d: true, e: '1.5', f: 1.5, g: ~, h: on})");
  EXPECT_EQ(doc["a"], "0123");
  EXPECT_EQ(doc["b"], 123);
  EXPECT_EQ(doc["c"], "yes");
  EXPECT_EQ(doc["d"], true);
  EXPECT_EQ(doc["e"], "1.5");
  EXPECT_EQ(doc["f"], 1.5);
  EXPECT_TRUE(doc["g"].is_null());
  EXPECT_EQ(doc["h"], "on");
}

TEST(ConfigTest, ModeInAnyCase) {
  for (auto [text, mode] :
       {std::pair{"rule", Mode::kRule}, {"GLOBAL", Mode::kGlobal}, {"Direct", Mode::kDirect}}) {
    EXPECT_EQ(Parse(std::string("mode: ") + text).mode, mode) << text;
  }
}

TEST(ConfigTest, EmptyProfileIsValid) {
  Config cfg = Parse("");
  EXPECT_EQ(cfg.mixed_port, 0);
  EXPECT_EQ(cfg.mode, Mode::kRule);
}

TEST(ConfigTest, BadProfilesNameTheKeyAndReason) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Top-level keys repeat in the message, since where and key are both the key name, e.g.
  // "mixed-port: mixed-port: ...".
  const Case cases[] = {
      {"mixed-port: 70000", "mixed-port: mixed-port: must be between 0 and 65535"},
      {"mixed-port: abc", "mixed-port: mixed-port: must be a number"},
      {"allow-lan: yes", "allow-lan: allow-lan: must be true or false"},
      {"mode: script", "mode: unknown mode \"script\""},
      {"log-level: loud", "log-level: unknown level \"loud\""},
      {"proxies: [{name: a}]", "proxy \"a\": type: required"},
      {"proxies: [{type: http}]", "proxies[0]: name: required"},
      {"proxies: [{name: a, type: http}, {name: a, type: http}]", "proxy \"a\": duplicate name"},
      {"proxy-groups: [{name: g, type: select, proxies: [nope]}]",
       "proxy group \"g\": unknown member \"nope\""},
      {"proxy-groups: [{name: g, type: relay, proxies: [DIRECT]}]",
       "proxy group \"g\": unknown type \"relay\""},
      {"proxy-groups: [{name: g, type: url-test, proxies: [DIRECT]}]",
       "proxy group \"g\": url: required for url-test"},
      {"proxy-groups: [{name: g, type: select, proxies: []}]",
       "proxy group \"g\": proxies: must be a non-empty list"},
      {"rules: [1]", "rules[0]: must be text"},
      {"- a list", "profile: must be a mapping"},
      {"a: [unclosed", "yaml: "},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.yaml);
      ADD_FAILURE() << "accepted: " << c.yaml;
    } catch (const ConfigError& e) {
      // rfind with position 0 returns 0 only for a prefix match, so "yaml: " needs only the start
      // of the message to match.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.yaml << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace core::config
