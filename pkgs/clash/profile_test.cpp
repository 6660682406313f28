// Rewriting profiles for the core: keys removed and set, types and order kept.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "pkgs/clash/clash.h"

namespace clash {
namespace {

// The three port keys are removed, and mode is forced to Rule even when the profile said Global;
// an unquoted boolean keeps the plain "?" tag.
TEST(RewriteProfile, PortsRemovedAndModeRule) {
  std::string out = RewriteProfile(
      "mixed-port: 7890\nport: 7891\nsocks-port: 7892\nmode: Global\nallow-lan: true\n", nullptr);
  YAML::Node doc = YAML::Load(out);
  EXPECT_FALSE(doc["mixed-port"]);
  EXPECT_FALSE(doc["port"]);
  EXPECT_FALSE(doc["socks-port"]);
  EXPECT_EQ(doc["mode"].as<std::string>(), "Rule");
  EXPECT_EQ(doc["allow-lan"].as<std::string>(), "true");
  EXPECT_EQ(doc["allow-lan"].Tag(), "?") << "the boolean stays plain";
}

// mode is appended after the existing keys, and empty text yields a mapping holding only mode.
TEST(RewriteProfile, DefaultProfileGetsModeRule) {
  EXPECT_EQ(RewriteProfile(kDefaultProfile, nullptr), "rules:\n  - MATCH,DIRECT\nmode: Rule\n");
  EXPECT_EQ(RewriteProfile("", nullptr), "mode: Rule\n");
}

// Broken YAML, plain text, a sequence and an unclosed flow all come back byte for byte, since none
// is a mapping.
TEST(RewriteProfile, TextThatIsNotAYamlMappingIsReturnedUnchanged) {
  for (const char* text : {"{{{ not: yaml", "just some text", "- a\n- b\n", "key: [unclosed"}) {
    EXPECT_EQ(RewriteProfile(text, nullptr), text);
  }
}

// Strings that would read back as a number, boolean or null must be written quoted (tag "!"); this
// includes the unquoted yes and the empty string. Real numbers, booleans and ordinary words stay
// plain.
TEST(RewriteProfile, ScalarTypesSurvive) {
  struct Case {
    const char* key;
    const char* value;
    bool quoted;  // read back as a text, not a number, boolean or null
  };
  const std::vector<Case> cases = {
      {"password", "123456", true},     {"port-text", "80", true},   {"flag", "true", true},
      {"nothing", "null", true},        {"word", "yes", true},       {"interval", "300", false},
      {"ratio", "1.0", false},          {"enabled", "false", false}, {"name", "HK 01", false},
      {"cipher", "aes-128-gcm", false}, {"empty", "", true},
  };
  std::string profile =
      "password: \"123456\"\nport-text: '80'\nflag: \"true\"\nnothing: 'null'\nword: yes\n"
      "interval: 300\nratio: 1.0\nenabled: false\nname: HK 01\ncipher: aes-128-gcm\nempty: ''\n";
  YAML::Node doc = YAML::Load(RewriteProfile(profile, nullptr));
  for (const Case& c : cases) {
    ASSERT_TRUE(doc[c.key]) << c.key;
    EXPECT_EQ(doc[c.key].Scalar(), c.value) << c.key;
    if (c.quoted) EXPECT_EQ(doc[c.key].Tag(), "!") << c.key << " must be written quoted";
  }
  EXPECT_EQ(doc["ratio"].Scalar(), "1.0") << "a float keeps its fraction";
}

// The top-level and nested key orders survive, and mode goes last.
TEST(RewriteProfile, KeyOrderIsKept) {
  std::string out = RewriteProfile(
      "zeta: 1\nproxies:\n  - {name: b, type: ss, server: s, port: 1}\nalpha: 2\n"
      "proxy-groups:\n  - name: Proxies\n    type: select\n    proxies: [b]\n",
      nullptr);
  std::vector<std::string> keys;
  for (const auto& kv : YAML::Load(out)) keys.push_back(kv.first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "proxies", "alpha", "proxy-groups", "mode"}));
  std::vector<std::string> node_keys;
  for (const auto& kv : YAML::Load(out)["proxies"][0]) node_keys.push_back(kv.first.Scalar());
  EXPECT_EQ(node_keys, (std::vector<std::string>{"name", "type", "server", "port"}));
}

// The given tun mapping replaces the profile's whole tun entry, so the profile's own keys such as
// extra are gone.
TEST(RewriteProfile, TunSettingsReplaceTheProfilesOwn) {
  json::JSON tun = DefaultTunSettings();
  PatchTunConfig(tun, "utun3");
  std::string out =
      RewriteProfile("tun:\n  enable: false\n  stack: system\n  extra: 1\nmode: Rule\n", &tun);
  json::JSON got = DecodeProfile(out);
  EXPECT_EQ(got["tun"], tun["tun"]);
  EXPECT_EQ(got["tun"]["device"], "utun3");
}

// Merge keys are expanded, the mapping's own key wins over the merged one, and the "<<" key itself
// is removed.
TEST(RewriteProfile, MergeKeysAreResolved) {
  std::string out = RewriteProfile(
      "base: &base {type: select, url: http://x}\n"
      "proxy-groups:\n  - <<: *base\n    name: A\n    type: url-test\n",
      nullptr);
  json::JSON got = DecodeProfile(out);
  json::JSON group = got["proxy-groups"][0];
  EXPECT_EQ(group["name"], "A");
  EXPECT_EQ(group["type"], "url-test") << "the mapping's own key wins";
  EXPECT_EQ(group["url"], "http://x");
  EXPECT_FALSE(group.contains("<<"));
}

}  // namespace
}  // namespace clash
