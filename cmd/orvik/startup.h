// Start-up of the client: the application run mode and the daemon run mode.
#pragma once

#include "pkgs/args/args.h"
#include "pkgs/registry/registry.h"

namespace orvik {

// The application run mode. Starts crash reporting and the process monitor
// (the first process only waits for its watched child), opens
// "main_app.log", fills the registry, runs the route builders, makes sure the
// proxy core runs, then runs the window (or, with -serve, the loopback
// server; without a desktop build, waits for SIGINT/SIGTERM) until the user
// quits, and stops the core. Returns the exit status.
int RunApp(const args::Flags& flags, char** argv);

// The daemon run mode: runs the bundle's `orvikd run` and waits for it.
int RunDaemon();

// Adds the route families to the control API's builder list (once, before
// RunApp).
void RegisterRouteBuilders();

// The services of the client, registered in start-up order (nothing built).
void RegisterServices(registry::Registry& registry);

// Sets the crash-report user from the cached e-mail, when there is one.
void LoadSentryFromCache(registry::Registry& registry);

// True when the marker of an older daemon generation exists.
bool ExtraServiceCheck();

}  // namespace orvik
