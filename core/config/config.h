// The core's configuration: a profile in the Clash YAML format, checked and
// turned into plain records. Unknown keys are kept in `raw` and ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"

namespace core::config {

using Json = nlohmann::ordered_json;

// A profile that cannot be used; the message names the key and the reason.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Mode { kRule, kGlobal, kDirect };
std::string_view ModeName(Mode mode);  // "rule", "global", "direct"
// Any case of "rule", "global", "direct".
std::optional<Mode> ParseMode(std::string_view text);

struct GroupConfig {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance"
  std::vector<std::string> proxies;
  std::string url;
  int interval = 0;   // seconds between health checks; 0 = never
  int tolerance = 0;  // milliseconds
  Json raw;
};

struct Config {
  Mode mode = Mode::kRule;
  int mixed_port = 0;
  int port = 0;
  int socks_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  log::Level log_level = log::Level::kInfo;
  bool ipv6 = false;
  bool unified_delay = false;
  std::string interface_name;  // DIRECT binds to it when set
  std::string external_controller;
  std::string secret;
  Json dns = Json::object();
  Json tun = Json::object();
  Json hosts = Json::object();  // name -> address, answered before the system resolver
  std::vector<Json> proxies;    // each has "name" and "type"
  std::vector<GroupConfig> groups;
  std::vector<std::string> rules;
  Json raw = Json::object();  // the whole profile
};

// Parses and checks a profile. Throws ConfigError.
Config Parse(std::string_view yaml);
// Reads a file and parses it. Throws ConfigError.
Config Load(const std::string& path);

// YAML to JSON keeping each scalar's YAML type: quoted scalars stay text,
// plain ones become null, booleans (true/false only) or numbers where they
// look like one. Throws ConfigError for YAML that does not parse.
Json YamlToJson(std::string_view yaml);

// The built-in outbounds a group or rule may name besides the profile's own.
// (The built-in "GLOBAL" selector holds every group, so groups cannot hold it.)
inline constexpr std::string_view kBuiltins[] = {"DIRECT", "REJECT"};

// Checked accessors for a JSON object read from a profile; `where` names the
// object in errors ("proxy \"a\"").
std::string GetString(const Json& obj, std::string_view key, std::string_view where, bool required,
                      std::string fallback = "");
int GetInt(const Json& obj, std::string_view key, std::string_view where, int fallback, int min,
           int max);
bool GetBool(const Json& obj, std::string_view key, std::string_view where, bool fallback);

}  // namespace core::config
