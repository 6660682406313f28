/*
 * Finds the Linux daemon either through an installed unit file that `systemctl is-active` accepts
 * or, failing that, through a pid file whose process is alive and runs the configured program.
 */
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "pkgs/run/run.h"
#include "pkgs/service-mode/exist.h"

namespace servicemode {
namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The process named by the pid file still runs (the installed program, when
// its executable can be read).
bool PidFileAlive(const std::string& pid_file, const std::string& program) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  // Signal 0 only probes; EPERM means the process exists under another user, so it still counts as
  // alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  if (program.empty()) return true;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // An unreadable /proc link accepts the process; only a readable link to another executable
  // rejects it.
  return ec || exe == program;
}

}  // namespace

bool ExistLinux(const LinuxDaemonFiles& files) {
  if (IsRegularFile(files.unit_file)) {
    run::ExecResult active = run::ExecOutput(
        {.program = files.systemctl, .args = {"is-active", "--quiet", files.unit_name}});
    if (!active.error) return true;
  }
  return IsRegularFile(files.pid_file) && PidFileAlive(files.pid_file, files.program);
}

}  // namespace servicemode
