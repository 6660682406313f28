/*
 * Engine ties a parsed configuration to running parts. Build turns it into a Snapshot of resolver,
 * outbounds, groups and rules, and the tunnel is handed that snapshot. The Reconcile functions
 * then open, move or close the proxy listeners, the DNS server and the virtual interface to match
 * it. Apply replaces everything, carrying the user's selections across. Patch changes single keys
 * in place and keeps the existing snapshot except for its mode. The methods run in a fixed order:
 * parts that can throw come first, so that a bad change is refused before the tunnel sees it.
 */
#include "core/engine/engine.h"

#include <functional>
#include <set>

#include "core/log/log.h"

namespace core::engine {
namespace {

using config::ConfigError;

// Rejects groups that contain themselves through other groups.
void CheckCycles(const std::map<std::string, std::shared_ptr<group::Group>>& groups,
                 const std::map<std::string, std::vector<std::string>>& members) {
  // A depth-first search: meeting a group still on the path (state 1) means a cycle. For A
  // containing B and B containing A, visiting B finds A at state 1 and throws for group "B"
  // through "A".
  std::map<std::string, int> state;  // 1 = on the path, 2 = done
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    state[name] = 1;
    // Every group must have an entry in `members`, or at() throws; Build fills both maps together.
    for (const auto& m : members.at(name)) {
      // Members that are plain proxies cannot form a loop, so they are skipped.
      if (!groups.count(m)) continue;
      if (state[m] == 1)
        throw ConfigError("proxy group \"" + name + "\": loop through \"" + m + "\"");
      if (state[m] == 0) visit(m);
    }
    state[name] = 2;
  };
  for (const auto& [name, g] : groups) {
    if (state[name] == 0) visit(name);
  }
}

tcp::endpoint EndpointFor(const config::Config& cfg, int port) {
  // Without allow-lan the listener is loopback-only, whatever bind-address says.
  if (!cfg.allow_lan) return {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)};
  if (cfg.bind_address.empty() || cfg.bind_address == "*") {
    return {asio::ip::address_v4::any(), static_cast<uint16_t>(port)};
  }
  auto ip = ParseIp(cfg.bind_address);
  if (!ip) throw ConfigError("bind-address: not an IP address");
  return {*ip, static_cast<uint16_t>(port)};
}

}  // namespace

Engine::Engine(asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)), options_(std::move(options)) {
  // Applying an empty configuration first means every member is in a usable state before the first
  // real profile arrives.
  Apply(config::Config{});
}

Engine::~Engine() { Stop(); }

std::shared_ptr<rules::GeoDb> Engine::Geo() {
  // The database is opened once, on first use; whatever OpenGeoDb returns, null included, is kept
  // and not retried.
  if (!geo_loaded_) {
    geo_ = rules::OpenGeoDb(options_.home_dir);
    geo_loaded_ = true;
  }
  return geo_;
}

std::shared_ptr<tunnel::Snapshot> Engine::Build(const config::Config& cfg) {
  auto snap = std::make_shared<tunnel::Snapshot>();
  snap->mode = cfg.mode;
  snap->resolver = MakeResolver(cfg);
  outbound::Env env{snap->resolver, cfg.interface_name};
  std::vector<std::shared_ptr<Outbound>> ordered{outbound::MakeDirect(env), outbound::MakeReject()};
  for (const auto& entry : cfg.proxies) ordered.push_back(outbound::MakeOutbound(entry, env));
  std::map<std::string, std::shared_ptr<group::Group>> groups;
  std::map<std::string, std::vector<std::string>> member_names;
  for (const auto& gc : cfg.groups) {
    auto g = group::MakeGroup(gc);
    groups[gc.name] = g;
    member_names[gc.name] = gc.proxies;
    ordered.push_back(g);
  }
  // Groups get their members only after this check, so a cyclic profile throws before anything is
  // wired.
  CheckCycles(groups, member_names);
  for (const auto& out : ordered) snap->proxies[out->name()] = out;
  if (!snap->proxies.count("GLOBAL")) {
    config::GroupConfig global{"GLOBAL", "select", {}, "", 0, 0, {}};
    auto g = group::MakeGroup(global);
    // A generated GLOBAL lists every built-in, proxy and group built so far, in that order.
    std::vector<std::shared_ptr<Outbound>> all(ordered.begin(), ordered.end());
    g->SetMembers(all);
    ordered.push_back(g);
    snap->proxies["GLOBAL"] = g;
  }
  for (auto& [name, g] : groups) {
    std::vector<std::shared_ptr<Outbound>> members;
    // at() throws for a member name that is neither a proxy nor a group.
    for (const auto& m : member_names[name]) members.push_back(snap->proxies.at(m));
    g->SetMembers(std::move(members));
  }
  snap->rules = std::make_shared<rules::RuleSet>(
      cfg.rules, [&](const std::string& name) { return snap->proxies.count(name) > 0; },
      [this] { return Geo(); });
  return snap;
}

void Engine::Apply(config::Config cfg) {
  tun::Settings tun_settings = tun::Settings::FromJson(cfg.tun);
  // Build runs first: a bad profile throws here, before any running state changes.
  auto snap = Build(cfg);
  // Keep what the user selected where the group and member still exist.
  for (const auto& old : ordered_) {
    auto* old_sel = dynamic_cast<group::Selector*>(old.get());
    if (!old_sel) continue;
    auto it = snap->proxies.find(old->name());
    if (it == snap->proxies.end()) continue;
    // A selector's choice is carried over only when the new profile still has a selector of the
    // same name.
    if (auto* sel = dynamic_cast<group::Selector*>(it->second.get())) sel->Select(old_sel->Now());
  }
  std::vector<std::shared_ptr<Outbound>> ordered;
  // Controller order: as built (DIRECT, REJECT, proxies, groups, GLOBAL).
  ordered.push_back(snap->proxies.at("DIRECT"));
  ordered.push_back(snap->proxies.at("REJECT"));
  for (const auto& entry : cfg.proxies) ordered.push_back(snap->proxies.at(entry["name"]));
  for (const auto& gc : cfg.groups) ordered.push_back(snap->proxies.at(gc.name));
  // A GLOBAL written in the profile is already in the list among the groups, so it is not added
  // twice.
  if (std::none_of(cfg.groups.begin(), cfg.groups.end(),
                   [](const auto& g) { return g.name == "GLOBAL"; })) {
    ordered.push_back(snap->proxies.at("GLOBAL"));
  }
  log::SetLevel(cfg.log_level);
  for (const auto& out : ordered) {
    if (auto* g = dynamic_cast<group::Group*>(out.get()))
      g->StartHealthChecks(ex_, cfg.unified_delay);
  }
  ordered_ = std::move(ordered);
  // The new snapshot is published before the listeners are reconciled, so new connections use the
  // new rules. Listener and DNS failures are only logged here.
  tunnel_.Update(snap);
  config_ = std::move(cfg);
  Reconcile(config_, false);
  ReconcileDns(config_, false);
  ReconcileTun(tun_settings);
}

void Engine::Patch(const config::Json& patch) {
  if (!patch.is_object()) throw ConfigError("body: must be a JSON object");
  config::Config next = config_;
  for (auto& [key, value] : patch.items()) {
    config::Json one = config::Json::object();
    // Each key is wrapped in its own one-key object, so the helpers' errors name that key and
    // ports are held to 0–65535.
    one[key] = value;
    if (key == "mixed-port") {
      next.mixed_port = config::GetInt(one, key, key, 0, 0, 65535);
    } else if (key == "port") {
      next.port = config::GetInt(one, key, key, 0, 0, 65535);
    } else if (key == "socks-port") {
      next.socks_port = config::GetInt(one, key, key, 0, 0, 65535);
    } else if (key == "allow-lan") {
      next.allow_lan = config::GetBool(one, key, key, false);
    } else if (key == "bind-address") {
      next.bind_address = config::GetString(one, key, key, false, "*");
    } else if (key == "ipv6") {
      next.ipv6 = config::GetBool(one, key, key, false);
    } else if (key == "unified-delay") {
      next.unified_delay = config::GetBool(one, key, key, false);
    } else if (key == "mode") {
      auto mode = config::ParseMode(config::GetString(one, key, key, true));
      if (!mode) throw ConfigError("mode: unknown mode");
      next.mode = *mode;
    } else if (key == "log-level") {
      auto level = log::ParseLevel(config::GetString(one, key, key, true));
      if (!level) throw ConfigError("log-level: unknown level");
      next.log_level = *level;
    } else if (key == "dns" || key == "tun") {
      if (!value.is_object()) throw ConfigError(key + ": must be an object");
      config::Json& target = key == "dns" ? next.dns : next.tun;
      // "dns" and "tun" are merged key by key into the current section, so a patch gives only what
      // changes.
      for (auto& [k, v] : value.items()) target[k] = v;
      if (key == "tun" && target.contains("enable") && !target["enable"].is_boolean()) {
        throw ConfigError("tun: enable: must be true or false");
      }
    }
    // Other keys are accepted and ignored, as in a profile.
  }
  tun::Settings tun_settings = tun::Settings::FromJson(next.tun);
  // The resolver in force takes the new "dns" settings in place, so the
  // outbounds holding it (and their delay histories) stay as they are.
  bool resolver_changed = next.dns != config_.dns || next.ipv6 != config_.ipv6;
  // Parsed before anything is touched, so an invalid "dns" section throws while everything is
  // unchanged.
  dns::Settings dns_settings = dns::ParseSettings(next.dns);  // a bad section throws here
  ReconcileDns(next, true);
  Reconcile(next, true);  // throws before anything else changes
  if (resolver_changed) {
    // The resolver is reconfigured in place rather than replaced.
    tunnel_.snapshot()->resolver->Reconfigure(next.hosts, next.ipv6, std::move(dns_settings),
                                              next.interface_name);
  }
  if (next.mode != config_.mode) {
    // A copy of the snapshot with only the mode changed; outbounds, groups and rules stay shared.
    auto snap = std::make_shared<tunnel::Snapshot>(*tunnel_.snapshot());
    snap->mode = next.mode;
    tunnel_.Update(snap);
  }
  log::SetLevel(next.log_level);
  // `raw` is kept from the configuration in force.
  next.raw = config_.raw;
  config_ = std::move(next);
  ReconcileTun(tun_settings);
}

void Engine::ReconcileTun(const tun::Settings& s) {
  if (!s.enable) {
    if (tun_) tun_->Stop();
    return;
  }
  // A device already up with identical settings is left alone; anything else restarts it.
  if (tun_ && tun_->Up() && tun_->settings() == s) return;  // already so
  if (!tun_) tun_ = std::make_unique<tun::Tun>(ex_, tunnel_);
  tun_->Start(s);  // stops the old device first; logs a failure
}

void Engine::Reconcile(const config::Config& cfg, bool throw_on_error) {
  const std::pair<inbound::Kind, int> wanted[] = {{inbound::Kind::kMixed, cfg.mixed_port},
                                                  {inbound::Kind::kHttp, cfg.port},
                                                  {inbound::Kind::kSocks, cfg.socks_port}};
  for (auto [kind, port] : wanted) {
    auto it = listeners_.find(kind);
    // Port 0 means closed.
    if (port == 0) {
      if (it != listeners_.end()) {
        log::Infof("{} proxy closed", inbound::KindName(kind));
        listeners_.erase(it);
      }
      continue;
    }
    tcp::endpoint ep = EndpointFor(cfg, port);
    // An unchanged address keeps the listener and its connections.
    if (it != listeners_.end() && it->second->endpoint() == ep) continue;
    std::optional<tcp::endpoint> old;
    if (it != listeners_.end()) {
      // The address really bound is kept so it can be reopened if the new one fails.
      old = it->second->endpoint();
      listeners_.erase(it);  // free the port first: the new address may overlap it
    }
    try {
      listeners_[kind] = std::make_unique<inbound::Listener>(ex_, kind, ep, tunnel_);
    } catch (const boost::system::system_error& e) {
      std::string key = kind == inbound::Kind::kMixed  ? "mixed-port"
                        : kind == inbound::Kind::kHttp ? "port"
                                                       : "socks-port";
      std::string why = key + ": listen " + JoinHostPort(ep.address().to_string(), ep.port()) +
                        ": " + e.code().message();
      if (old) {
        try {
          // Falling back to the old address keeps the proxy serving; if that fails too, the
          // listener is gone.
          listeners_[kind] = std::make_unique<inbound::Listener>(ex_, kind, *old, tunnel_);
        } catch (const boost::system::system_error&) {
          listeners_.erase(kind);
        }
      }
      if (throw_on_error) throw ConfigError(why);
      log::Errorf("{}", why);
    }
  }
}

std::shared_ptr<dns::Resolver> Engine::MakeResolver(const config::Config& cfg) const {
  dns::Settings settings = dns::ParseSettings(cfg.dns);
  // With DNS disabled the resolver gets only the hosts and ipv6 settings.
  if (!settings.enable) return std::make_shared<dns::Resolver>(cfg.hosts, cfg.ipv6);
  auto current = tunnel_.snapshot()->resolver;
  return std::make_shared<dns::Resolver>(cfg.hosts, cfg.ipv6, std::move(settings),
                                         cfg.interface_name,
                                         current ? current->fake_ip_pool() : nullptr);
}

void Engine::ReconcileDns(const config::Config& cfg, bool throw_on_error) {
  dns::Settings settings = dns::ParseSettings(cfg.dns);
  std::optional<udp::endpoint> want;
  // The server runs only when DNS is enabled and a listen address is given.
  if (settings.enable && !settings.listen.empty()) want = dns::ParseListen(settings.listen);
  // Compared with the requested address, so a listen port of 0 does not force a restart on each
  // call.
  if (dns_server_ && want && dns_listen_ == *want) return;
  std::optional<udp::endpoint> old;
  if (dns_server_) old = dns_listen_;
  dns_server_.reset();  // free the port first: the new address may overlap it
  if (!want) return;
  // The server asks for the resolver on each use, so it follows later snapshot updates without
  // being reopened.
  auto current = [this] { return tunnel_.snapshot()->resolver; };
  try {
    dns_server_ = std::make_unique<dns::Server>(ex_, *want, current);
    dns_listen_ = *want;
  } catch (const boost::system::system_error& e) {
    std::string why = "dns: listen " + settings.listen + ": " + e.code().message();
    // On failure dns_listen_ still holds the old address, which matches the server reopened here.
    if (old) {
      try {
        dns_server_ = std::make_unique<dns::Server>(ex_, *old, current);
      } catch (const boost::system::system_error&) {
      }
    }
    if (throw_on_error) throw ConfigError(why);
    log::Errorf("{}", why);
  }
}

std::shared_ptr<Outbound> Engine::Find(const std::string& name) const {
  auto snap = tunnel_.snapshot();
  auto it = snap->proxies.find(name);
  return it == snap->proxies.end() ? nullptr : it->second;
}

uint16_t Engine::BoundPort(inbound::Kind kind) const {
  auto it = listeners_.find(kind);
  // Reports the port actually bound, taken from the listener's endpoint.
  return it == listeners_.end() ? 0 : it->second->endpoint().port();
}

void Engine::Stop() {
  dns_server_.reset();
  if (tun_) tun_->Stop();
  listeners_.clear();
  // Existing connections are closed last, after no new ones can arrive.
  tunnel_.table().CloseAll();
}

}  // namespace core::engine
