// The tunnel: picks the route of each connection (mode, rules, groups),
// dials it, records it in the connection table and relays its bytes.
// Inbounds (mixed port now, TUN later) hand connections in here.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/dns/resolver.h"
#include "core/outbound/outbound.h"
#include "core/rules/rules.h"
#include "core/stats/stats.h"

namespace core::tunnel {

using outbound::Outbound;

// Everything a configuration decides, swapped as a whole on reload; open
// connections keep the snapshot they started with.
struct Snapshot {
  config::Mode mode = config::Mode::kRule;
  std::map<std::string, std::shared_ptr<Outbound>> proxies;  // every proxy and group by name
  std::shared_ptr<rules::RuleSet> rules;
  std::shared_ptr<dns::Resolver> resolver;
};

struct Route {
  std::shared_ptr<Outbound> leaf;  // the proxy that dials
  std::vector<std::string> chain;  // leaf first, then the groups that led to it
  std::string rule, payload;       // "Match", "" when no rule matched
};

// A dialled connection, registered in the table until it is destroyed.
struct TcpConn {
  std::unique_ptr<Stream> upstream;
  std::shared_ptr<stats::Tracker> tracker;
  std::string error;  // set when upstream is null
};

struct UdpConn {
  std::unique_ptr<outbound::PacketConn> conn;
  std::shared_ptr<stats::Tracker> tracker;
  std::string error;
};

// Names a flow's destination address when the DNS module handed it out: a
// fake-ip address is replaced by its name (it means nothing outside); an
// address from a recent redir-host answer keeps the address and gains the
// name. Flows that already carry a name are left alone.
void NameDestination(Metadata& md, const dns::Resolver& resolver);

class Tunnel {
 public:
  void Update(std::shared_ptr<const Snapshot> snapshot);
  std::shared_ptr<const Snapshot> snapshot() const { return snapshot_; }
  stats::Table& table() { return table_; }

  // Picks the route for md (may resolve md.host for an IP rule).
  awaitable<Route> Pick(Metadata& md);
  // Picks, dials and registers a TCP connection; logs the outcome.
  awaitable<TcpConn> Connect(Metadata md);
  // Same for a UDP association to md's destination.
  awaitable<UdpConn> ConnectUdp(Metadata md);
  // Relays both ways until both sides are done, counting bytes, then closes
  // both. The connection's tracker can close it meanwhile.
  awaitable<void> Relay(Stream& client, TcpConn& conn);

 private:
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<Snapshot>();
  stats::Table table_;
};

}  // namespace core::tunnel
