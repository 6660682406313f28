// orvikd: the privileged daemon. No argument: serve the control socket.
// "install" / "remove" (any case): install or remove the daemon. Any other
// first argument: nothing. See install.h and pkgs/service/server.h.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/orvikd/install.h"
#include "pkgs/dnsblock/dnsblock.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/registry/registry.h"
#include "pkgs/safe/safe.h"
#include "pkgs/service/server.h"

namespace {

[[noreturn]] void RunMode() {
  registry::Registry container;
  container.Provide<dnsblock::DnsBlock>(dnsblock::NewBlockerService);
  container.Provide<service::Server>(service::BuildServiceServer);
  auto server = registry::MustInvoke<service::Server>(container);
  auto err = server->Run();
  logging::Fatalf("{}", err);
}

}  // namespace

int main(int argc, char** argv) {
  safe::InitSentry("service");
  if (auto data = helper::GetDataPath(); !data.ok()) safe::CaptureError(data.error());
  std::function<void()> close_log = [] {};
  if (auto log = helper::InitLogOutput("service.log"); log.ok()) {
    close_log = *log;
  } else {
    safe::CaptureError(log.error());
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options stop at the command word, so this is empty whenever a command
  // word comes first (as the client calls it); nothing uses it beyond that.
  std::string data_dir = orvikd::ParseDataDir(args);
  if (!data_dir.empty()) logging::Infof("data dir {}", data_dir);

  switch (orvikd::ParseCommand(args)) {
    case orvikd::Command::kRun:
      RunMode();
    case orvikd::Command::kInstall: {
      auto installer = orvikd::NewHostInstaller();
      installer->Remove();
      if (auto failed = installer->Install(helper::GetExePath())) {
        logging::Fatalf("{}: {}", failed.step, failed.error);
      }
      break;
    }
    case orvikd::Command::kRemove:
      orvikd::NewHostInstaller()->Remove();
      break;
    case orvikd::Command::kNothing:
      break;
  }
  safe::Flush(std::chrono::seconds(15));
  close_log();
  return 0;
}
