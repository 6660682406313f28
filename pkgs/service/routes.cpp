/*
 * Builds the daemon's HTTP routes: middleware for recovery, request logging and fault reporting,
 * then the version, the core under /clash through ClashManger and DNS blocking under /dnsblock.
 * POST /clash learns the connection's peer through a thread-local pointer that PeerScope sets, so
 * the connection code must hold a PeerScope on the thread that runs the handler.
 */
#include <fmt/format.h>

#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"
#include "pkgs/service/server.h"

namespace service {
namespace {

using api::http::status;

// Not owned: the Peer must outlive the PeerScope that set it, and the destructor clears it.
thread_local const Peer* current_peer = nullptr;

api::HandlerError Fail(api::Context& c, status code, const std::string& message) {
  return c.JSON(code, {{"error", message}});
}

// Reports a fault escaping a handler and lets it go on to the recovery layer.
api::Middleware ReportFaults() {
  return [](api::Handler next) -> api::Handler {
    return [next](api::Context& c) -> api::HandlerError {
      // The request's method and target go with any error captured while this scope lives.
      safe::RequestScope scope(safe::RequestInfo{
          std::string(c.request().method_string()), std::string(c.request().target()), {}, ""});
      try {
        return next(c);
      } catch (...) {
        safe::CaptureError(errors::Trace(safe::CurrentExceptionError()));
        // Rethrown so the recovery layer still answers the request.
        throw;
      }
    };
  };
}

}  // namespace

PeerScope::PeerScope(const Peer& peer) { current_peer = &peer; }
PeerScope::~PeerScope() { current_peer = nullptr; }

void BuildRoutes(api::Router& router, std::shared_ptr<ClashManger> mgr,
                 std::shared_ptr<dnsblock::DnsBlock> blocker, PeerPolicy policy) {
  router.Use(api::Recover(router));
  router.Use(api::RequestLogger());
  router.Use(ReportFaults());

  router.GET("/version", [](api::Context& c) {
    return c.JSON(status::ok, {{"data", {{"version", kProtocolVersion}}}});
  });

  auto clash = router.MakeGroup("/clash");
  clash.GET("/", [mgr](api::Context& c) {
    auto data = mgr->Data();
    if (!data) return Fail(c, status::bad_request, "clash not executed");
    return c.JSON(status::ok, {{"data", *data}});
  });
  clash.POST("/", [mgr, policy](api::Context& c) {
    auto data = api::ParseBody<ClashData>(c);
    // Every parse failure gets the same generic message.
    if (!data.ok()) return Fail(c, status::bad_request, "request error");
    // Without a peer (not through the socket) nothing is trusted.
    if (current_peer == nullptr) return Fail(c, status::bad_request, "unknown peer");
    // May rewrite the parsed paths, and Start receives the rewritten request.
    auto owner = policy.CheckClashData(*current_peer, *data);
    if (!owner.ok()) {
      logging::Warnf("refuse clash data from pid {}: {}", current_peer->pid, owner.error());
      return Fail(c, status::bad_request, owner.error().message());
    }
    // A failed start has already killed any old core, so nothing is left running.
    if (auto err = mgr->Start(&*data, *owner)) {
      return Fail(c, status::internal_server_error, err.message());
    }
    return c.NoContent(status::no_content);
  });
  clash.DELETE("/", [mgr](api::Context& c) {
    // Answers no content even when no core was recorded.
    mgr->Stop();
    return c.NoContent(status::no_content);
  });

  auto dns = router.MakeGroup("/dnsblock");
  dns.PUT("/", [blocker](api::Context& c) {
    if (auto err = blocker->Start("VUSK")) {
      logging::Infof("dnsblock start error: {}", err);
      return Fail(c, status::internal_server_error, err.message());
    }
    return c.NoContent(status::no_content);
  });
  dns.DELETE("/", [blocker](api::Context& c) {
    if (auto err = blocker->Stop()) {
      logging::Infof("dnsblock stop error: {}", err);
      return Fail(c, status::internal_server_error, err.message());
    }
    return c.NoContent(status::no_content);
  });
}

}  // namespace service
