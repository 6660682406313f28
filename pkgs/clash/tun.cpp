// The TUN settings and the choice of the virtual interface's name.
#include <net/if.h>

#include <charconv>
#include <cstdint>

#include "pkgs/clash/clash.h"
#include "pkgs/logging/logging.h"

namespace clash {

// The result is {"tun": {...}} with no "device" key; PatchTunConfig adds that key once a name has
// been chosen.
json::JSON DefaultTunSettings() {
  json::JSON tun = json::JSON::object();
  tun["enable"] = true;
  tun["stack"] = "gvisor";
  tun["auto-route"] = true;
  tun["auto-detect-interface"] = true;
  tun["endpoint-independent-nat"] = true;
  // Together these cover every IPv4 address from 1.0.0.0 up, and every IPv6 address.
  tun["inet4-route-address"] = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                                "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
  // Together the two /1 halves cover the whole IPv6 address space.
  tun["inet6-route-address"] = {"::/1", "8000::/1"};
  tun["dns-hijack"] = {"any:53"};
  json::JSON settings = json::JSON::object();
  settings["tun"] = std::move(tun);
  return settings;
}

// Returns "utun" followed by the smallest number that no listed utun name uses. For example,
// utun0, utun1 and utun3 give utun2.
std::string ChooseInterfaceName(const std::vector<std::string>& interface_names) {
  constexpr std::string_view kPrefix = "utun";
  std::vector<int> taken;
  int largest = 0;
  for (const std::string& name : interface_names) {
    if (name.size() < kPrefix.size() || !name.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    int16_t number = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // Skips an empty suffix ("utun"), a suffix with a non-digit ("utunx2", "utun1a"), a negative
    // number ("utun-1") and a number outside int16_t ("utun99999").
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || number < 0) {
      continue;
    }
    taken.push_back(number);
    largest = std::max<int>(largest, number);
  }
  // There is one slot for each number from 0 to largest, so with no utun names the single slot 0
  // is free and the result is utun0.
  std::vector<bool> marked(static_cast<size_t>(largest) + 1, false);
  for (int n : taken) marked[n] = true;
  for (size_t n = 0; n < marked.size(); ++n) {
    if (!marked[n]) return fmt::format("{}{}", kPrefix, n);
  }
  // Reached only when 0 through largest are all taken, as with utun0 to utun3, which gives utun4.
  return fmt::format("{}{}", kPrefix, largest + 1);
}

// Returns an empty text when the system interface list cannot be read. The list is freed before
// the name is chosen.
std::string calculateInterfaceName() {
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return "";
  std::vector<std::string> names;
  for (struct if_nameindex* it = list; it->if_name != nullptr; ++it) {
    names.emplace_back(it->if_name);
  }
  ::if_freenameindex(list);
  return ChooseInterfaceName(names);
}

// Overwrites any device already set, and returns the same settings object so the call can be
// chained.
json::JSON& PatchTunConfig(json::JSON& settings, const std::string& device) {
  logging::Infof("use interface {}", device);
  settings["tun"]["device"] = device;
  return settings;
}

}  // namespace clash
