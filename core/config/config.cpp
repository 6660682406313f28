/*
 * Checks a YAML profile and turns it into a Config, throwing ConfigError with a "where: reason"
 * message on the first problem. Parse converts the YAML to JSON, reads the top-level scalars and
 * the dns/tun/hosts mappings, then proxies, then groups. Proxies and groups share one name set
 * seeded with the built-ins, so a name used twice anywhere, or a built-in reused, is rejected.
 * Group members are checked only after every group is read, so a group may name one defined later.
 * The Get* accessors give their fallback for a missing or null key.
 */
#include "core/config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace core::config {
namespace {

// Each char goes through unsigned char, so tolerance bytes of 0x80 or above reach tolower as
// non-negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Joins place and reason, e.g. Fail("proxy \"a\"", "duplicate name") throws "proxy \"a\":
// duplicate name".
[[noreturn]] void Fail(std::string_view where, std::string_view reason) {
  throw ConfigError(std::string(where) + ": " + std::string(reason));
}

const std::set<std::string> kGroupTypes = {"select", "url-test", "fallback", "load-balance"};

// A missing list (null) is accepted. For each entry only name and type are checked; the whole
// object is stored unchanged.
void ParseProxies(const Json& list, Config& cfg, std::set<std::string>& names) {
  if (list.is_null()) return;
  if (!list.is_array()) Fail("proxies", "must be a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& p = list[i];
    std::string where = "proxies[" + std::to_string(i) + "]";
    if (!p.is_object()) Fail(where, "must be a mapping");
    std::string name = GetString(p, "name", where, true);
    GetString(p, "type", "proxy \"" + name + "\"", true);
    // insert fails when the name is already taken by a built-in or an earlier proxy.
    if (!names.insert(name).second) Fail("proxy \"" + name + "\"", "duplicate name");
    cfg.proxies.push_back(p);
  }
}

void ParseGroups(const Json& list, Config& cfg, std::set<std::string>& names) {
  if (list.is_null()) return;
  if (!list.is_array()) Fail("proxy-groups", "must be a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& g = list[i];
    std::string where = "proxy-groups[" + std::to_string(i) + "]";
    if (!g.is_object()) Fail(where, "must be a mapping");
    GroupConfig group;
    group.name = GetString(g, "name", where, true);
    where = "proxy group \"" + group.name + "\"";
    group.type = GetString(g, "type", where, true);
    if (!kGroupTypes.count(group.type)) Fail(where, "unknown type \"" + group.type + "\"");
    if (!names.insert(group.name).second) Fail(where, "duplicate name");
    // A missing member list becomes null and fails the non-empty check below.
    const Json& members = g.contains("proxies") ? g["proxies"] : Json();
    if (!members.is_array() || members.empty()) Fail(where, "proxies: must be a non-empty list");
    for (const auto& m : members) {
      if (!m.is_string()) Fail(where, "proxies: names must be text");
      group.proxies.push_back(m.get<std::string>());
    }
    group.url = GetString(g, "url", where, false);
    // interval may be 0 to 604800 (seven days of seconds); tolerance may be 0 to 60000.
    group.interval = GetInt(g, "interval", where, 0, 0, 86400 * 7);
    group.tolerance = GetInt(g, "tolerance", where, 0, 0, 60000);
    // Only select groups may leave url out.
    if (group.type != "select" && group.url.empty()) Fail(where, "url: required for " + group.type);
    group.raw = g;
    cfg.groups.push_back(std::move(group));
  }
}

// Every member of a group must be a proxy, a group or a built-in.
void CheckGroupMembers(const Config& cfg, const std::set<std::string>& names) {
  // Relies on names already holding every proxy, group and built-in, so it must run after
  // ParseGroups.
  for (const auto& g : cfg.groups) {
    for (const auto& m : g.proxies) {
      bool builtin =
          std::find(std::begin(kBuiltins), std::end(kBuiltins), m) != std::end(kBuiltins);
      if (!names.count(m) && !builtin) {
        Fail("proxy group \"" + g.name + "\"", "unknown member \"" + m + "\"");
      }
    }
  }
}

// Rules are only checked to be text; their content is not parsed.
void ParseRules(const Json& list, Config& cfg) {
  if (list.is_null()) return;
  if (!list.is_array()) Fail("rules", "must be a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) Fail("rules[" + std::to_string(i) + "]", "must be text");
    cfg.rules.push_back(list[i].get<std::string>());
  }
}

void ParseGeneral(const Json& doc, Config& cfg) {
  // An absent or null mode keeps the default, kRule.
  if (doc.contains("mode") && !doc["mode"].is_null()) {
    std::string text = GetString(doc, "mode", "mode", false);
    auto mode = ParseMode(text);
    if (!mode) Fail("mode", "unknown mode \"" + text + "\"");
    cfg.mode = *mode;
  }
  // Ports default to 0 and must lie in 0–65535.
  cfg.mixed_port = GetInt(doc, "mixed-port", "mixed-port", 0, 0, 65535);
  cfg.port = GetInt(doc, "port", "port", 0, 0, 65535);
  cfg.socks_port = GetInt(doc, "socks-port", "socks-port", 0, 0, 65535);
  cfg.allow_lan = GetBool(doc, "allow-lan", "allow-lan", false);
  cfg.bind_address = GetString(doc, "bind-address", "bind-address", false, "*");
  if (doc.contains("log-level") && !doc["log-level"].is_null()) {
    std::string text = GetString(doc, "log-level", "log-level", false);
    auto level = log::ParseLevel(text);
    if (!level) Fail("log-level", "unknown level \"" + text + "\"");
    cfg.log_level = *level;
  }
  cfg.ipv6 = GetBool(doc, "ipv6", "ipv6", false);
  cfg.unified_delay = GetBool(doc, "unified-delay", "unified-delay", false);
  cfg.interface_name = GetString(doc, "interface-name", "interface-name", false);
  cfg.external_controller = GetString(doc, "external-controller", "external-controller", false);
  cfg.secret = GetString(doc, "secret", "secret", false);
  // Each mapping present is copied whole. An absent or null one keeps Config's empty-object
  // default.
  for (auto [key, target] :
       {std::pair{"dns", &cfg.dns}, {"tun", &cfg.tun}, {"hosts", &cfg.hosts}}) {
    if (!doc.contains(key) || doc[key].is_null()) continue;
    if (!doc[key].is_object()) Fail(key, "must be a mapping");
    *target = doc[key];
  }
  // enable is optional in tun, but when present it must be a real boolean.
  if (cfg.tun.contains("enable") && !cfg.tun["enable"].is_boolean()) {
    Fail("tun", "enable: must be true or false");
  }
}

}  // namespace

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kRule:
      return "rule";
    case Mode::kGlobal:
      return "global";
    case Mode::kDirect:
      return "direct";
  }
  // Reached only for a value outside the three enumerators.
  return "rule";
}

std::optional<Mode> ParseMode(std::string_view text) {
  // Matching ignores case, so "GLOBAL" gives kGlobal.
  std::string lower = Lower(text);
  if (lower == "rule") return Mode::kRule;
  if (lower == "global") return Mode::kGlobal;
  if (lower == "direct") return Mode::kDirect;
  return std::nullopt;
}

std::string GetString(const Json& obj, std::string_view key, std::string_view where, bool required,
                      std::string fallback) {
  auto it = obj.find(key);
  // A null value counts as missing, so a required key set to ~ fails the same way.
  if (it == obj.end() || it->is_null()) {
    if (required) Fail(where, std::string(key) + ": required");
    return fallback;
  }
  // Plain numbers are fine where text is wanted (a port written as "server: 1.2").
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (!it->is_string()) Fail(where, std::string(key) + ": must be text");
  return it->get<std::string>();
}

int GetInt(const Json& obj, std::string_view key, std::string_view where, int fallback, int min,
           int max) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  long long v = 0;
  if (it->is_number_integer()) {
    v = it->get<long long>();
  } else if (it->is_string()) {
    // Some providers quote numbers; accept a quoted decimal.
    const std::string& s = it->get_ref<const std::string&>();
    // At most nine digits keeps stoll far from overflow. A sign or other character is rejected, so
    // "-1" fails here rather than at the range check.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
      Fail(where, std::string(key) + ": must be a number");
    }
    v = std::stoll(s);
  } else {
    Fail(where, std::string(key) + ": must be a number");
  }
  // Both paths meet here, so a quoted "70000" port fails the same way as an unquoted one. The
  // check also keeps the value within int before the cast.
  if (v < min || v > max) {
    Fail(where, std::string(key) + ": must be between " + std::to_string(min) + " and " +
                    std::to_string(max));
  }
  return static_cast<int>(v);
}

bool GetBool(const Json& obj, std::string_view key, std::string_view where, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  // Only JSON booleans pass; YAML yes/on arrive as text and fail.
  if (!it->is_boolean()) Fail(where, std::string(key) + ": must be true or false");
  return it->get<bool>();
}

Config Parse(std::string_view yaml) {
  Json doc = YamlToJson(yaml);
  // An empty document parses to null.
  if (doc.is_null()) doc = Json::object();  // an empty profile is a valid one
  if (!doc.is_object()) throw ConfigError("profile: must be a mapping");
  Config cfg;
  ParseGeneral(doc, cfg);
  // Seeding with the built-ins stops a proxy or group from taking the name DIRECT or REJECT.
  std::set<std::string> names(std::begin(kBuiltins), std::end(kBuiltins));
  ParseProxies(doc.contains("proxies") ? doc["proxies"] : Json(), cfg, names);
  ParseGroups(doc.contains("proxy-groups") ? doc["proxy-groups"] : Json(), cfg, names);
  CheckGroupMembers(cfg, names);
  ParseRules(doc.contains("rules") ? doc["rules"] : Json(), cfg);
  // doc is moved only after every step has read it.
  cfg.raw = std::move(doc);
  return cfg;
}

Config Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The message gives the path and the system's reason for the failed open.
  if (!in) throw ConfigError("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

}  // namespace core::config
