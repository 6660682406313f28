#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "cmd/orvik/startup.h"
#include "pkgs/api/api.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Blocks the termination signals in this thread (and every thread started
// after it), so that the main loop can take them with sigwait.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Without a window: waits until SIGINT, SIGTERM or SIGHUP asks us to quit.
errors::Error WaitForQuit(const sigset_t& signals) {
  int sig = 0;
  sigwait(&signals, &sig);
  logging::Infof("quit on signal {}", sig);
  return {};
}

// Everything after the monitor: runs in the watched child.
int RunWorker(const args::Flags& flags) {
  sigset_t quit_signals = BlockTerminationSignals();
  auto close_log = helper::InitLogOutput("main_app.log");
  if (!close_log.ok()) safe::CaptureError(close_log.error());
  logging::Infof("AppVersion: {}", helper::BuildNumber);

  registry::Registry registry;
  RegisterServices(registry);
  if (auto err = api::RunHandlers(registry)) registry::ReportFatal(err);
  LoadSentryFromCache(registry);

  errors::Error loop_err = WaitForQuit(quit_signals);
  (void)flags;
  if (loop_err) {
    safe::CaptureError(loop_err);
    safe::Flush(3s);
    logging::Fatalf("{}", loop_err);
  }
  if (close_log.ok()) (*close_log)();
  return 0;
}

}  // namespace

void RegisterServices(registry::Registry& registry) {
  registry.Provide<api::Backend>(api::BuildBackend);
}

void LoadSentryFromCache(registry::Registry& registry) { (void)registry; }

bool ExtraServiceCheck() {
  struct stat st {};
  return ::lstat("/tmp/net.vusk.macos.daemon.sock", &st) == 0;
}

int RunApp(const args::Flags& flags, char** argv) {
  safe::InitSentry("main");
  safe::InitPanicHandler(argv);  // the first process waits here for its child
  int status = RunWorker(flags);
  safe::Flush(10s);
  return status;
}

}  // namespace orvik
