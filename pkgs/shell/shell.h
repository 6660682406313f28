// The desktop shell: one fixed-size window showing the page, a tray item with
// its menu, the application menu bar, and the named-event bus shared with the
// page. The window's web view loads the page through its own URI scheme:
// paths beginning with "/api" go to the control API (`api::Backend`),
// everything else to the embedded asset server.
//
// Start-up (on the main thread):
//   registry.ProvideNamed(ui::kAssetsName, ui::AppAssets());
//   registry.ProvideValue(std::make_shared<shell::Options>(...));
//   shell::RegisterApp(registry);                 // AppService built by NewApp
//   api::RegisterHandler(shell::BuildWindowRoute);
//   ... RunHandlers ..., then MustInvoke<shell::AppService>(registry)->Start();
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkgs/errors/errors.h"
#include "pkgs/registry/registry.h"
#include "pkgs/shell/events.h"

namespace shell {

// The program's flags the shell honours (kept in the registry).
struct Options {
  bool autorun = false;  // start with the window hidden
  bool devtool = false;  // open the web inspector at start
};

// The support pages of the help menu (build settings).
std::string SupportCenterURL();
std::string ContactSupportURL();

class AppService {
 public:
  virtual ~AppService() = default;

  // Runs the shell's loop on the calling (main) thread until the application
  // ends: the application menu's quit item, the tray quit sequence or
  // Shutdown().
  virtual errors::Error Start() = 0;
  // Ends the loop; safe from any thread, more than once.
  virtual void Shutdown() = 0;

  virtual EventBus& Events() = 0;

  // Window operations; safe from any thread.
  virtual void ShowWindow() = 0;  // the show action
  virtual void HideWindow() = 0;
  virtual void CloseWindow() = 0;  // a close request, as the close button sends
  virtual bool WindowVisible() = 0;
  // Runs script in the page.
  virtual void ExecJS(const std::string& code) = 0;

  // A modal save-file dialog that proposes `suggested_name` and lets the user
  // create folders. The chosen path, or nothing when cancelled.
  virtual std::optional<std::string> SaveFileDialog(const std::string& title,
                                                    const std::string& suggested_name) = 0;
};

// Builds the shell: takes "orvik.app.assets" (an embedfs::FS), the data
// directory, `api::Backend` and `Options` (defaults when not registered) from
// the registry; creates the window, tray and menus. Main thread only.
errors::Result<std::shared_ptr<AppService>> NewApp(registry::Registry& registry);

// Registers NewApp as the AppService constructor.
void RegisterApp(registry::Registry& registry);

// The "/api/window" routes: "POST" "/hide", "/close", "/toggleDevTool",
// "/restart". A route builder for api::RegisterHandler.
errors::Error BuildWindowRoute(registry::Registry& registry);

}  // namespace shell
