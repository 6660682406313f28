// The core's virtual interface (TUN): a device named by the profile, with an
// address plan of our own (addresses.h), carrying the TCP and UDP of IPv4
// and IPv6 into the tunnel, optional routes into the device
// ("auto-route"), binding of the core's own sockets to the real uplink
// ("auto-detect-interface"), and DNS answered by the core ("dns-hijack").
//
// The stack ("gvisor", the only one) is the kernel's own TCP through address
// translation on the device: an app's TCP flow is rewritten towards a core
// listener on the device's address and its answers back, so the listener's
// accepted socket is the app's connection; UDP is parsed here, one session
// per app source endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/net/asio.h"
#include "core/tunnel/tunnel.h"

namespace core::tun {

// Where "dns-hijack" sends queries: "any:53", "udp://any:53",
// "tcp://any:53", "8.8.8.8:53", "tcp://[2001:db8::1]:53".
struct HijackTarget {
  bool udp = true, tcp = true;
  std::optional<asio::ip::address> ip;  // nullopt: any address
  uint16_t port = 53;
  friend bool operator==(const HijackTarget&, const HijackTarget&) = default;
};

// Large: TCP ends in this machine's own stack on both sides of the device, so
// every packet read and written saves the more system calls the bigger it
// is; UDP datagrams pass whole instead of in fragments.
inline constexpr int kDefaultMtu = 65000;

// The "tun" section of the profile.
struct Settings {
  bool enable = false;
  std::string stack = "gvisor";
  std::string device = "utun0";  // used when the profile names none
  bool auto_route = false;
  bool auto_detect_interface = false;
  bool endpoint_independent_nat = false;
  std::vector<std::string> inet4_route_address, inet6_route_address;
  std::vector<HijackTarget> dns_hijack;
  int mtu = kDefaultMtu;  // "mtu"

  // Reads the section; throws config::ConfigError naming the bad key.
  static Settings FromJson(const config::Json& tun);
  friend bool operator==(const Settings&, const Settings&) = default;
};

class Tun {
 public:
  Tun(asio::any_io_executor ex, tunnel::Tunnel& tunnel);
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  // Creates the device, routes and listeners. On failure everything done so
  // far is undone and the reason returned; empty on success.
  std::string Start(const Settings& settings);
  // Closes every TUN flow, removes the routes added and the device, and
  // clears the auto-detected uplink. Idempotent.
  void Stop();
  // True while the device is up (and routed, when "auto-route" asks for it).
  bool Up() const;
  const Settings& settings() const { return settings_; }

  struct State;

 private:
  asio::any_io_executor ex_;
  tunnel::Tunnel& tunnel_;
  Settings settings_;
  std::shared_ptr<State> state_;
};

}  // namespace core::tun
