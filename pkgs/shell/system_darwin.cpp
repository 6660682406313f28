// Runtime calls on macOS: the default browser through the system's "open".
#include <sys/utsname.h>

#include <string>

#include "pkgs/run/run.h"
#include "pkgs/shell/events.h"

namespace shell {

RuntimeCalls SystemRuntimeCalls() {
  return RuntimeCalls{
      .environment =
          [] {
            utsname name{};
            // A failed uname leaves machine empty, and the empty string is reported as the arch.
            std::string machine = uname(&name) == 0 ? name.machine : "";
            // x86_64 is reported as amd64; any other machine name passes through unchanged.
            return Json{{"platform", "darwin"}, {"arch", machine == "x86_64" ? "amd64" : machine}};
          },
      .open_url =
          [](const std::string& url) {
            // Only http and https addresses are opened; anything else returns an error without
            // starting a process.
            if (!url.starts_with("https://") && !url.starts_with("http://")) {
              return errors::Errorf("not a web address: {}", url);
            }
            return run::StartDetached(run::Command{.program = "open", .args = {url}});
          },
  };
}

}  // namespace shell
