// The daemon's control server: HTTP over the Unix-domain socket, served by
// the control API router with the daemon's routes:
//
//   GET    /version    200 {"data": {"version": 3}}
//   GET    /clash/     200 {"data": ClashData} | 400 {"error": "clash not executed"}
//   POST   /clash/     ClashData -> 204 | 400 {"error": "request error"} (unreadable body)
//                      | 400 {"error": ...} (refused by the checks) | 500 {"error": ...}
//   DELETE /clash/     204
//   PUT    /dnsblock/  204 | 500 {"error": ...}
//   DELETE /dnsblock/  204 | 500 {"error": ...}
//
// Every connection's peer is checked first (see peer.h).
#pragma once

#include <memory>
#include <string>

#include "pkgs/api/api.h"
#include "pkgs/dnsblock/dnsblock.h"
#include "pkgs/errors/errors.h"
#include "pkgs/registry/registry.h"
#include "pkgs/service/manager.h"
#include "pkgs/service/peer.h"

namespace service {

struct ServerOptions {
  std::string socket_path = SocketPath();
  PeerPolicy policy = DefaultPeerPolicy();
};

class Server {
 public:
  Server(std::shared_ptr<dnsblock::DnsBlock> blocker, ServerOptions options);
  ~Server();

  // Deletes a stale socket file, listens (mode 0777: the peer check guards
  // it), runs PostServiceStartup and serves. Returns only with an error, or
  // after Stop.
  errors::Error Run();
  // Stops the core, then the server, waiting at most one second.
  void Stop();

  std::shared_ptr<ClashManger> manager() { return mgr_; }
  // The router without the socket (what a connection's request reaches
  // once its peer was accepted).
  const api::Router& router() const { return *e_; }

 private:
  struct Transport;
  std::unique_ptr<api::Router> e_;
  std::shared_ptr<ClashManger> mgr_;
  ServerOptions options_;
  std::unique_ptr<Transport> transport_;
};

// Adds the daemon's routes and middleware to `router`. Handlers learn their
// peer from the transport through PeerScope.
void BuildRoutes(api::Router& router, std::shared_ptr<ClashManger> mgr,
                 std::shared_ptr<dnsblock::DnsBlock> blocker, PeerPolicy policy);

// While alive, requests served on this thread come from `peer`.
class PeerScope {
 public:
  explicit PeerScope(const Peer& peer);
  ~PeerScope();
  PeerScope(const PeerScope&) = delete;
  PeerScope& operator=(const PeerScope&) = delete;
};

// The container's constructor: the blocker comes from the registry.
errors::Result<std::shared_ptr<Server>> BuildServiceServer(registry::Registry& registry);

// Deletes the former socket path "/tmp/net.vusk.macos.daemon.sock".
void PostServiceStartup();

}  // namespace service
