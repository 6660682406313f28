#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "cmd/orvik/startup.h"
#include "pkgs/api/api.h"
#include "pkgs/clash/clash.h"
#include "pkgs/database/database.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"
#include "pkgs/serve/serve.h"
#include "pkgs/service-mode/service_mode.h"
#include "pkgs/shell/assetserver.h"
#include "pkgs/shell/shell.h"
#include "pkgs/shell/startup_events.h"
#include "ui/assets.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Serve mode instead of the window: the page and the control API over
// loopback HTTP until SIGINT or SIGTERM. The serving line (it holds the
// secret) goes to `out`, the standard output we had before the log file.
errors::Error ServeUntilQuit(registry::Registry& registry, const std::string& address, bool autorun,
                             serve::QuitSignal& quit, int out) {
  auto dispatcher = std::make_shared<api::Dispatcher>(registry::MustInvoke<api::Backend>(registry));
  auto assets = shell::newAssetFileServerFS(ui::AppAssets());
  dispatcher->SetAssetHandler([assets](const api::Request& r) { return assets->ServeHTTP(r); });
  // The page's runtime events travel over the server's WebSocket.
  auto events = std::make_shared<shell::EventBus>();
  shell::AnswerStartup(*events, autorun);
  auto server = serve::Server::Start(
      address, [dispatcher](const api::Request& r) { return (*dispatcher)(r); }, events);
  if (!server.ok()) return errors::Wrap(server.error(), "serve");
  std::string line = (*server)->ServingLine() + "\n";
  if (::write(out, line.data(), line.size()) < 0) logging::Warnf("serve: cannot print the address");
  logging::Infof("quit on signal {}", quit.Wait());
  (*server)->Stop();
  return {};
}

// The desktop shell on the main thread until the application quits.
errors::Error RunWindow(registry::Registry& registry) {
  auto app = registry::MustInvoke<shell::AppService>(registry);
  if (auto err = shell::BuildWindowRoute(registry)) return err;
  return app->Start();
}

// Everything after the monitor: runs in the watched child.
int RunWorker(const args::Flags& flags) {
  std::unique_ptr<serve::QuitSignal> quit;
  if (flags.serve) quit = std::make_unique<serve::QuitSignal>();
  int out = ::dup(STDOUT_FILENO);  // before the log file takes standard output over

  auto close_log = helper::InitLogOutput("main_app.log");
  if (!close_log.ok()) safe::CaptureError(close_log.error());
  logging::Infof("AppVersion: {}", helper::BuildNumber);

  registry::Registry registry;
  registry.ProvideValue(
      std::make_shared<shell::Options>(shell::Options{flags.autorun, flags.devtool}));
  RegisterServices(registry);
  if (auto err = api::RunHandlers(registry)) registry::ReportFatal(err);
  LoadSentryFromCache(registry);
  clash::ensureClashRun(registry, ExtraServiceCheck);

  errors::Error loop_err = flags.serve
                               ? ServeUntilQuit(registry, *flags.serve, flags.autorun, *quit, out)
                               : RunWindow(registry);
  ::close(out);
  if (loop_err) {
    safe::CaptureError(loop_err);
    safe::Flush(3s);
    logging::Fatalf("{}", loop_err);
  }
  clash::ensureClashExit(registry);
  if (close_log.ok()) (*close_log)();
  return 0;
}

}  // namespace

void RegisterRouteBuilders() {
  api::RegisterHandler(database::BuildDatabaseRoute);
  api::RegisterHandler(clash::BuildClashRoute);
  api::RegisterHandler(servicemode::BuildServiceModeRoute);
}

void RegisterServices(registry::Registry& registry) {
  registry.ProvideNamed(ui::kAssetsName, ui::AppAssets());
  shell::RegisterApp(registry);
  registry.Provide<database::Database>(database::BuildSqliteDatabase);
  registry.Provide<database::AppData>(database::BuildAppData);
  registry.Provide<servicemode::Service>(servicemode::NewWindowsService);
  registry.Provide<api::Backend>(api::BuildBackend);
  registry.Provide<clash::Manager>(clash::NewManager);
}

void LoadSentryFromCache(registry::Registry& registry) {
  if (auto err = database::LoadSentryFromCache(registry))
    logging::Errorf("load cached user: {}", err);
}

bool ExtraServiceCheck() {
  struct stat st {};
  return ::lstat("/tmp/net.vusk.macos.daemon.sock", &st) == 0;
}

int RunApp(const args::Flags& flags, char** argv) {
  if (flags.serve) {
    // Refused before anything starts: only loopback addresses are served.
    auto address = serve::ParseLoopbackAddress(*flags.serve);
    if (!address.ok()) {
      std::fprintf(stderr, "-serve %s: %s\n", flags.serve->c_str(),
                   address.error().message().c_str());
      return 2;
    }
  }
  safe::InitSentry("main");
  safe::InitPanicHandler(argv);  // the first process waits here for its child
  int status = RunWorker(flags);
  safe::Flush(10s);
  return status;
}

}  // namespace orvik
