// The profile's "dns" section, checked: what the resolver and the listen
// server are built from.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dns/upstream.h"

namespace core::dns {

enum class EnhancedMode { kNone, kFakeIp, kRedirHost };

inline constexpr std::string_view kDefaultFakeIpRange = "198.18.0.0/16";

struct Settings {
  bool enable = false;
  std::string listen;  // "host:port"; empty = no listen server
  bool ipv6 = false;
  std::vector<ServerAddress> nameserver, fallback, default_nameserver;
  std::vector<std::string> global_nameserver;  // kept as written; the page swaps it in
  EnhancedMode mode = EnhancedMode::kNone;
  std::string fake_ip_range = std::string(kDefaultFakeIpRange);
  std::vector<std::string> fake_ip_filter;
  // pattern -> servers, in the order written
  std::vector<std::pair<std::string, std::vector<ServerAddress>>> policy;
};

// Reads a "dns" section. Throws config::ConfigError naming the key
// ("dns: nameserver: ...").
Settings ParseSettings(const nlohmann::ordered_json& dns);

// The "listen" address as an endpoint; nullopt when it is not "host:port"
// with an IP host (":53" and "0.0.0.0:53" listen on every address).
std::optional<asio::ip::udp::endpoint> ParseListen(const std::string& listen);

}  // namespace core::dns
