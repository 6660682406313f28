// Installing and removing the daemon: its own "install" and "remove"
// commands, run with administrator rights.
#include "pkgs/helper/helper.h"
#include "pkgs/runas/runas.h"
#include "pkgs/service-mode/service_mode.h"

namespace servicemode {

errors::Error OrvikService::Install() {
  auto data_dir = helper::GetDataPath();
  if (!data_dir.ok()) return errors::Trace(data_dir.error());
  return runas::RunAs(daemon_program_, {"install", "-datadir", *data_dir});
}

errors::Error OrvikService::Uninstall() { return runas::RunAs(daemon_program_, {"remove"}); }

errors::Result<std::shared_ptr<Service>> NewWindowsService(registry::Registry& registry) {
  (void)registry;
  return std::shared_ptr<Service>(std::make_shared<OrvikService>(
      buildHttpClient(service::SocketPath()), helper::GetSidecarPath("orvikd")));
}

}  // namespace servicemode
