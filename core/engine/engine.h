// The running core: the configuration in force, the tunnel it feeds and the
// listeners it opened. Every change (load, PUT, PATCH) goes through here and
// either applies as a whole or throws and leaves the old state serving.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/dns/server.h"
#include "core/group/group.h"
#include "core/inbound/inbound.h"
#include "core/rules/geo.h"
#include "core/tun/tun.h"
#include "core/tunnel/tunnel.h"

namespace core::engine {

using outbound::Outbound;

// The core's version, as "-v" and GET /version show it.
inline constexpr std::string_view kVersion = "1.0.0-vusk";

struct Options {
  std::string home_dir = ".";  // working folder: geo databases, relative paths
};

class Engine {
 public:
  Engine(asio::any_io_executor ex, Options options);
  ~Engine();

  // Replaces the whole configuration. Throws config::ConfigError; then the
  // old configuration keeps serving. A port that cannot be opened is logged.
  void Apply(config::Config cfg);
  // Changes the given keys ("mixed-port", "port", "socks-port", "allow-lan",
  // "bind-address", "mode", "log-level", "ipv6", "unified-delay", "dns",
  // "tun"). Throws config::ConfigError naming the key; nothing changes then.
  void Patch(const config::Json& patch);

  // Builds everything the configuration names without applying it. Throws
  // config::ConfigError (used by "-t").
  void Check(const config::Config& cfg) {
    tun::Settings::FromJson(cfg.tun);
    Build(cfg);
  }

  const config::Config& config() const { return config_; }
  tunnel::Tunnel& tunnel() { return tunnel_; }
  const Options& options() const { return options_; }
  // Every proxy and group in controller order: built-ins, then the
  // profile's proxies and groups as written, then GLOBAL.
  const std::vector<std::shared_ptr<Outbound>>& proxies() const { return ordered_; }
  std::shared_ptr<Outbound> Find(const std::string& name) const;
  // True while the virtual interface is up (and routed when asked to be).
  bool TunUp() const { return tun_ && tun_->Up(); }
  // The port a listener really uses (0 when closed), e.g. after asking for 0.
  uint16_t BoundPort(inbound::Kind kind) const;

  // Takes the virtual interface down (removing its routes), closes the
  // listeners and every connection.
  void Stop();

 private:
  std::shared_ptr<tunnel::Snapshot> Build(const config::Config& cfg);
  // The resolver of a configuration; the fake-ip pool of the one in force is
  // kept when its range is unchanged. Throws config::ConfigError for "dns".
  std::shared_ptr<dns::Resolver> MakeResolver(const config::Config& cfg) const;
  // Opens, moves or closes the DNS server of "dns" -> "listen".
  void ReconcileDns(const config::Config& cfg, bool throw_on_error);
  void Reconcile(const config::Config& cfg, bool throw_on_error);
  std::shared_ptr<rules::GeoDb> Geo();
  // Starts, restarts or stops the virtual interface to match `s`; a device
  // that cannot come up is logged and stays down.
  void ReconcileTun(const tun::Settings& s);

  asio::any_io_executor ex_;
  Options options_;
  config::Config config_;
  tunnel::Tunnel tunnel_;
  std::vector<std::shared_ptr<Outbound>> ordered_;
  std::map<inbound::Kind, std::unique_ptr<inbound::Listener>> listeners_;
  std::shared_ptr<rules::GeoDb> geo_;
  bool geo_loaded_ = false;
  std::unique_ptr<dns::Server> dns_server_;
  udp::endpoint dns_listen_;  // the address asked for (port 0 stays 0)
  std::unique_ptr<tun::Tun> tun_;
};

}  // namespace core::engine
