// The "/api/service-mode" routes of the control API.
#include "pkgs/api/api.h"
#include "pkgs/service-mode/service_mode.h"

namespace servicemode {

errors::Error BuildServiceModeRoute(registry::Registry& registry) {
  auto backend = registry.Invoke<api::Backend>();
  if (!backend.ok()) return backend.error();
  auto svc = registry.Invoke<Service>();
  if (!svc.ok()) return svc.error();
  // The lambdas capture this shared_ptr, which keeps the daemon client alive as long as the
  // routes.
  std::shared_ptr<Service> daemon = *svc;

  api::Group group = (*backend)->router().MakeGroup("/api/service-mode");
  group.GET("/version", [daemon](api::Context& c) {
    auto version = daemon->Version();
    // A failed Version passes 0 with its error; the route test shows a mismatch answers 400 with
    // only the error field.
    return api::WithDataResponse(c, version.ok() ? *version : 0, version.error());
  });
  group.POST("/",
             [daemon](api::Context& c) { return api::WithEmptyResponse(c, daemon->Install()); });
  return {};
}

}  // namespace servicemode
