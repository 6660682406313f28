/*
 * Turns a proxy's profile entry into an Outbound. MakeOutbound dispatches on "type" to the
 * implemented constructors. A known but unimplemented type loads as a placeholder whose dials fail
 * with a reason. Any other type throws ConfigError. ServerOf reads and checks the "server" and
 * "port" keys that constructors share.
 */
#include <map>

#include "core/outbound/proxies.h"

namespace core::outbound {

proto::SocksAddr ServerOf(const Json& entry, const std::string& name) {
  std::string where = "proxy \"" + name + "\"";
  proto::SocksAddr addr;
  addr.host = config::GetString(entry, "server", where, true);
  // A "server" that is present but empty is rejected as well.
  if (addr.host.empty()) throw config::ConfigError(where + ": server: required");
  // Any host that does not parse as an IP address is treated as a domain.
  addr.is_domain = !ParseIp(addr.host).has_value();
  if (!entry.contains("port")) throw config::ConfigError(where + ": port: required");
  // The bounds passed are 1 and 65535, so the cast to uint16_t keeps the value.
  addr.port = static_cast<uint16_t>(config::GetInt(entry, "port", where, 0, 1, 65535));
  return addr;
}

std::shared_ptr<Outbound> MakeOutbound(const Json& entry, const Env& env) {
  std::string name = entry["name"].get<std::string>();
  std::string type = entry["type"].get<std::string>();
  if (type == "socks5") return MakeSocks5(entry, env);
  if (type == "http") return MakeHttp(entry, env);
  if (type == "ss") return MakeShadowsocks(entry, env);
  if (type == "trojan") return MakeTrojan(entry, env);
  if (type == "dns") return MakeDns(entry, env);
  // Known Clash types that later outbound files implement; the display names
  // are what the controller shows.
  static const std::map<std::string, std::string> kLater = {
      {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"},  {"trojan", "Trojan"},
      {"vmess", "Vmess"},    {"vless", "Vless"},       {"snell", "Snell"},
      {"dns", "Dns"},        {"hysteria", "Hysteria"}, {"wireguard", "WireGuard"},
      {"tuic", "Tuic"},
  };
  // For example, "vmess" loads as an Unsupported outbound shown as "Vmess". ServerOf still runs,
  // so a missing port fails at load rather than at dial.
  if (auto it = kLater.find(type); it != kLater.end()) {
    if (type != "dns") ServerOf(entry, name);  // still check the common keys
    return MakeUnsupported(name, it->second, type);
  }
  throw config::ConfigError("proxy \"" + name + "\": unknown type \"" + type + "\"");
}

}  // namespace core::outbound
