/*
 * Turns the profile's "dns" section into a checked Settings, throwing ConfigError that names the
 * key on the first bad value, and turns the "listen" text into an endpoint. Server lists go
 * through ServerList, which takes one text or a list; plain text lists go through TextList, which
 * takes only a list.
 */
#include "core/dns/settings.h"

#include <stdexcept>

#include "core/config/config.h"
#include "core/dns/fakeip.h"
#include "core/net/metadata.h"

namespace core::dns {
namespace {

using config::ConfigError;
using Json = nlohmann::ordered_json;

// A list of servers; a single text is taken as a list of one.
std::vector<ServerAddress> ServerList(const Json& value, const std::string& where) {
  std::vector<ServerAddress> out;
  if (value.is_null()) return out;
  Json list = value.is_array() ? value : Json::array({value});
  for (const auto& item : list) {
    if (!item.is_string()) throw ConfigError(where + ": every server must be text");
    std::string why;
    auto server = ParseServer(item.get<std::string>(), why);
    if (!server) throw ConfigError(where + ": " + why);
    out.push_back(std::move(*server));
  }
  return out;
}

std::vector<std::string> TextList(const Json& value, const std::string& where) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  // Unlike ServerList, a lone text is rejected here.
  if (!value.is_array()) throw ConfigError(where + ": must be a list");
  for (const auto& item : value) {
    if (!item.is_string()) throw ConfigError(where + ": every entry must be text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<asio::ip::udp::endpoint> ParseListen(const std::string& listen) {
  // The last colon splits host from port, so ":53" gives an empty host and port 53.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  // Five digits at most keeps stoi from overflowing; "70000" still passes here and is rejected by
  // the range check below. Port 0 is accepted.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int port = std::stoi(port_text);
  if (port > 65535) return std::nullopt;
  // An empty host listens on every IPv4 address.
  asio::ip::address addr = asio::ip::address_v4::any();
  if (!host.empty()) {
    auto ip = ParseIp(host);
    if (!ip) return std::nullopt;
    addr = *ip;
  }
  return asio::ip::udp::endpoint(addr, static_cast<uint16_t>(port));
}

Settings ParseSettings(const Json& dns) {
  Settings s;
  if (dns.is_null()) return s;
  if (!dns.is_object()) throw ConfigError("dns: must be a mapping");
  s.enable = config::GetBool(dns, "enable", "dns", false);
  s.ipv6 = config::GetBool(dns, "ipv6", "dns", false);
  s.listen = config::GetString(dns, "listen", "dns", false);
  if (!s.listen.empty() && !ParseListen(s.listen))
    throw ConfigError("dns: listen: not an address like 127.0.0.1:53");
  // An absent key yields null, which ServerList and TextList read as an empty list.
  auto get = [&](const char* key) { return dns.contains(key) ? dns[key] : Json(); };
  s.nameserver = ServerList(get("nameserver"), "dns: nameserver");
  s.fallback = ServerList(get("fallback"), "dns: fallback");
  s.default_nameserver = ServerList(get("default-nameserver"), "dns: default-nameserver");
  // Upstream host names are resolved through these servers, so they must be IP addresses
  // themselves.
  for (const auto& server : s.default_nameserver) {
    if (!ParseIp(server.host))
      throw ConfigError("dns: default-nameserver: \"" + server.text + "\" must be an IP address");
  }
  if (dns.contains("global-nameserver")) {
    // Any bad entry throws here, so the get<std::string> below only ever sees text.
    ServerList(get("global-nameserver"), "dns: global-nameserver");  // checked, kept as text
    for (const auto& item : get("global-nameserver").is_array()
                                ? get("global-nameserver")
                                : Json::array({get("global-nameserver")}))
      s.global_nameserver.push_back(item.get<std::string>());
  }
  std::string mode = config::GetString(dns, "enhanced-mode", "dns", false);
  if (mode == "fake-ip") {
    s.mode = EnhancedMode::kFakeIp;
  } else if (mode == "redir-host") {
    s.mode = EnhancedMode::kRedirHost;
  } else if (!mode.empty() && mode != "normal") {
    throw ConfigError("dns: enhanced-mode: must be fake-ip or redir-host");
  }
  s.fake_ip_range =
      config::GetString(dns, "fake-ip-range", "dns", false, std::string(kDefaultFakeIpRange));
  try {
    // A throwaway pool validates the range, even when fake-ip is not the mode.
    FakeIpPool check(s.fake_ip_range);
  } catch (const std::invalid_argument& e) {
    throw ConfigError(std::string("dns: fake-ip-range: ") + e.what());
  }
  s.fake_ip_filter = TextList(get("fake-ip-filter"), "dns: fake-ip-filter");
  const Json& policy = get("nameserver-policy");
  if (!policy.is_null()) {
    if (!policy.is_object()) throw ConfigError("dns: nameserver-policy: must be a mapping");
    // ordered_json keeps the patterns in the order written.
    for (const auto& [pattern, servers] : policy.items()) {
      s.policy.emplace_back(pattern, ServerList(servers, "dns: nameserver-policy: " + pattern));
    }
  }
  // Checked last, so errors in other keys are reported first; a disabled section needs no
  // nameserver.
  if (s.enable && s.nameserver.empty())
    throw ConfigError("dns: nameserver: at least one server is needed when enable is true");
  return s;
}

}  // namespace core::dns
