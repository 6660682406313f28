// The "/api/clash" routes of the control API.
#include "pkgs/clash/clash.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace clash {
namespace {

using api::http::status;
using nlohmann::ordered_json;

// Install uses this limit for both of its waits, first for the daemon and then for the core, and
// each wait can run up to one pause past it.
constexpr auto kInstallWait = std::chrono::seconds(10);

// The body of "PATCH /api/clash/global".
struct globalModeRequest {
  // When "mode" is missing or null, from_json leaves this false, so such a body turns global mode
  // off.
  bool Mode = false;
};
void from_json(const ordered_json& j, globalModeRequest& r) {
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) it->get_to(r.Mode);
}

// Installs the daemon (the administrator prompt), then starts the core.
api::HandlerError Install(Manager& manager, servicemode::Service& daemon, api::Context& c) {
  // The steps run strictly in order: install, wait for the daemon, start the core, wait for the
  // core. Only an install failure is logged and captured; later failures are returned as they are.
  if (errors::Error err = daemon.Install()) {
    logging::Errorf("install service error: {}", err);
    safe::CaptureError(errors::Trace(err));
    return err;
  }
  if (errors::Error err = manager.WaitServiceUp(kInstallWait)) return err;
  if (errors::Error err = manager.Start()) return err;
  if (errors::Error err = manager.WaitClashUp(kInstallWait)) return err;
  return c.NoContent(status::no_content);
}

}  // namespace

// The backend, the Manager and the Service are resolved first, and the first one that fails is
// returned before any route is registered.
errors::Error BuildClashRoute(registry::Registry& registry) {
  auto backend = registry.Invoke<api::Backend>();
  if (!backend.ok()) return backend.error();
  auto got = registry.Invoke<Manager>();
  if (!got.ok()) return got.error();
  auto daemon_got = registry.Invoke<servicemode::Service>();
  if (!daemon_got.ok()) return daemon_got.error();
  std::shared_ptr<Manager> manager = *got;
  std::shared_ptr<servicemode::Service> daemon = *daemon_got;

  api::Group group = (*backend)->router().MakeGroup("/api/clash");
  // When the info lookup fails, an empty CredInfo is sent together with that error.
  group.GET("/info", [manager](api::Context& c) {
    auto info = manager->GetClashInfo();
    return api::WithDataResponse(c, info.ok() ? *info : CredInfo{}, info.error());
  });
  // On success the reply is an empty JSON object rather than a no-content status.
  group.POST("/", [manager](api::Context& c) {
    if (errors::Error err = manager->EnableTun()) {
      logging::Errorf("start clash error: {}", err);
      return api::WithEmptyResponse(c, err);
    }
    return c.JSON(status::ok, ordered_json::object());
  });
  group.DELETE("/", [manager](api::Context& c) {
    errors::Error err = manager->DisableTun();
    if (err) logging::Errorf("stop clash error: {}", err);
    return api::WithEmptyResponse(c, err);
  });
  group.GET("/state", [manager](api::Context& c) {
    return api::WithDataResponse(c, manager->CurrentState());
  });
  group.PATCH("/global", [manager](api::Context& c) -> api::HandlerError {
    auto body = api::ParseBody<globalModeRequest>(c);
    if (!body.ok()) return body.error();
    return api::WithEmptyResponse(c, manager->SetGlobalMode(body->Mode));
  });
  // RouteConfig writes its own response, so this route adds no wrapping.
  group.POST("/config", [manager](api::Context& c) { return manager->RouteConfig(c); });
  group.POST("/install",
             [manager, daemon](api::Context& c) { return Install(*manager, *daemon, c); });
  return {};
}

}  // namespace clash
