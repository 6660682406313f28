// Reading the profile's "tun" section.
#include <charconv>

#include "core/tun/device_linux.h"
#include "core/tun/routes_linux.h"
#include "core/tun/tun.h"

namespace core::tun {
namespace {

using config::ConfigError;

// Every configuration error is prefixed with "tun: ", and callers add the key name, so the message
// points at the exact setting.
[[noreturn]] void Fail(const std::string& what) { throw ConfigError("tun: " + what); }

// A missing or null key gives an empty list. A value that is not a list, or a list element that is
// not text, throws and names the key.
std::vector<std::string> Strings(const config::Json& tun, const std::string& key) {
  std::vector<std::string> out;
  auto it = tun.find(key);
  if (it == tun.end() || it->is_null()) return out;
  if (!it->is_array()) Fail(key + ": must be a list");
  for (const auto& v : *it) {
    if (!v.is_string()) Fail(key + ": must be a list of text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> Routes(const config::Json& tun, const std::string& key, bool v4) {
  auto list = Strings(tun, key);
  for (const auto& text : list) {
    auto prefix = ParsePrefix(text);
    if (!prefix || prefix->ip.is_v4() != v4)
      Fail(key + ": \"" + text + "\" is not an " + (v4 ? "IPv4" : "IPv6") + " network");
  }
  return list;
}

HijackTarget ParseHijack(std::string_view text) {
  HijackTarget t;
  std::string_view rest = text;
  if (rest.starts_with("udp://")) {
    t.tcp = false;
    rest.remove_prefix(6);
  } else if (rest.starts_with("tcp://")) {
    t.udp = false;
    rest.remove_prefix(6);
  }
  auto colon = rest.rfind(':');
  std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    auto digits = rest.substr(colon + 1);
    int port = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port must be all digits and between 1 and 65535, so "any:99999" throws.
    if (err != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
      Fail("dns-hijack: \"" + std::string(text) + "\" has no valid port");
    t.port = static_cast<uint16_t>(port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host != "any" && !host.empty()) {
    auto ip = ParseIp(host);
    // A host name such as "example.com" is not an IP address, so it is refused here.
    if (!ip) Fail("dns-hijack: \"" + std::string(text) + "\" is not any:PORT or IP:PORT");
    t.ip = Unmap(*ip);
  }
  return t;
}

}  // namespace

Settings Settings::FromJson(const config::Json& tun) {
  Settings s;
  if (!tun.is_object()) Fail("must be a mapping");
  s.enable = config::GetBool(tun, "enable", "tun", false);
  s.stack = config::GetString(tun, "stack", "tun", false, "gvisor");
  s.device = config::GetString(tun, "device", "tun", false, "utun0");
  // An empty device name in the profile falls back to the default name.
  if (s.device.empty()) s.device = "utun0";
  if (!ValidDeviceName(s.device)) Fail("device: \"" + s.device + "\" is not an interface name");
  s.auto_route = config::GetBool(tun, "auto-route", "tun", false);
  s.auto_detect_interface = config::GetBool(tun, "auto-detect-interface", "tun", false);
  s.endpoint_independent_nat = config::GetBool(tun, "endpoint-independent-nat", "tun", false);
  s.inet4_route_address = Routes(tun, "inet4-route-address", true);
  s.inet6_route_address = Routes(tun, "inet6-route-address", false);
  // Targets are parsed in list order, and the first bad entry throws.
  for (const auto& text : Strings(tun, "dns-hijack")) s.dns_hijack.push_back(ParseHijack(text));
  s.mtu = config::GetInt(tun, "mtu", "tun", kDefaultMtu, 1280, 65535);
  return s;
}

}  // namespace core::tun
