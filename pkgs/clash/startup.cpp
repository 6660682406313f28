// The manager's registration and the start-up and quit steps of the client.
#include "pkgs/clash/clash.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace clash {

errors::Result<std::shared_ptr<Manager>> NewManager(registry::Registry& registry) {
  auto db = registry.Invoke<database::AppData>();
  if (!db.ok()) return db.error();
  auto daemon = registry.Invoke<servicemode::Service>();
  if (!daemon.ok()) return daemon.error();
  // One port and one secret per client run: every start uses the same pair.
  return std::make_shared<Manager>(*db, *daemon, helper::PickPort(), helper::GeneratePassword());
}

void ensureClashRun(registry::Registry& registry,
                    const std::function<bool()>& legacy_daemon_present) {
  auto manager = registry::MustInvoke<Manager>(registry);
  (void)manager->Stop();  // a core left running by an earlier run
  if (legacy_daemon_present && legacy_daemon_present()) return;
  if (!servicemode::Exist() && !manager->Ping()) return;
  (void)manager->WaitServiceUp(kStartupDaemonWait);
  if (manager->Version()) return;
  if (errors::Error err = manager->Start()) {
    logging::Errorf("ensure clash run error: {}", err);
    safe::CaptureError(err);
    return;
  }
  (void)manager->WaitClashUp(kStartupCoreWait);
}

void ensureClashExit(registry::Registry& registry) {
  auto manager = registry::MustInvoke<Manager>(registry);
  (void)manager->Stop();
}

}  // namespace clash
