// The window's control API routes.
#include <cstdlib>

#include "pkgs/api/api.h"
#include "pkgs/helper/helper.h"
#include "pkgs/shell/shell.h"

namespace shell {

// Both addresses come from macros defined outside this file.
std::string SupportCenterURL() { return VUSK_SUPPORT_CENTER_URL; }
std::string ContactSupportURL() { return VUSK_CONTACT_SUPPORT_URL; }

void RegisterApp(registry::Registry& registry) { registry.Provide<AppService>(NewApp); }

errors::Error BuildWindowRoute(registry::Registry& registry) {
  auto backend = registry.Invoke<api::Backend>();
  // If either dependency cannot be resolved its error is returned and no route is registered.
  if (!backend.ok()) return backend.error();
  auto app = registry.Invoke<AppService>();
  if (!app.ok()) return app.error();
  // Handlers that need the app copy this shared_ptr, which keeps the service alive as long as the
  // routes.
  std::shared_ptr<AppService> shell = *app;

  api::Group group = (*backend)->router().MakeGroup("/api/window");
  group.POST("/restart", [](api::Context&) -> api::HandlerError {
    helper::Restart();
    std::exit(0);  // the new instance takes over; no reply is written
  });
  group.POST("/toggleDevTool",
             [](api::Context& c) -> api::HandlerError { return api::WithEmptyResponse(c); });
  group.POST("/hide", [shell](api::Context& c) -> api::HandlerError {
    shell->HideWindow();
    return api::WithEmptyResponse(c);
  });
  group.POST("/close", [shell](api::Context& c) -> api::HandlerError {
    shell->CloseWindow();
    return api::WithEmptyResponse(c);
  });
  // An empty Error means every route was registered.
  return {};
}

}  // namespace shell
