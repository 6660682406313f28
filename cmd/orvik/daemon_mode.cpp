#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/orvik/startup.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace orvik {

// Crash reporting is not set up in this mode, so reports are dropped; the
// daemon does not know "run" and ends at once, as it always has.
int RunDaemon() {
  auto close_log = helper::InitLogOutput("main_service.log");
  std::string daemon = helper::GetSidecarPath("orvikd");
  errors::Error err;
  pid_t pid = fork();
  if (pid == 0) {
    execl(daemon.c_str(), daemon.c_str(), "run", nullptr);
    std::fprintf(stderr, "exec %s: %s\n", daemon.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (pid < 0) {
    err = errors::Errorf("fork: {}", std::strerror(errno));
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      err = WIFEXITED(status) ? errors::Errorf("exit status {}", WEXITSTATUS(status))
                              : errors::Errorf("signal: {}", strsignal(WTERMSIG(status)));
    }
  }
  if (err) {
    logging::Errorf("start service error: {}", err);
    safe::CaptureError(err);
    safe::Flush(std::chrono::seconds(10));
  }
  if (close_log.ok()) (*close_log)();
  return 0;
}

}  // namespace orvik
