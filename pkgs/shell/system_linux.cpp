// Runtime calls on Linux: the desktop's default browser through xdg-open.
#include <sys/utsname.h>

#include <string>

#include "pkgs/run/run.h"
#include "pkgs/shell/events.h"

namespace shell {
namespace {

std::string Arch() {
  utsname name{};
  if (uname(&name) != 0) return "";
  std::string machine = name.machine;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return machine;
}

}  // namespace

RuntimeCalls SystemRuntimeCalls() {
  return RuntimeCalls{
      .environment =
          [] {
            return Json{{"platform", "linux"}, {"arch", Arch()}};
          },
      .open_url =
          [](const std::string& url) {
            // Only web addresses: the page must not make the desktop open files or handlers.
            if (!url.starts_with("https://") && !url.starts_with("http://")) {
              return errors::Errorf("not a web address: {}", url);
            }
            return run::StartDetached(run::Command{.program = "xdg-open", .args = {url}});
          },
  };
}

}  // namespace shell
