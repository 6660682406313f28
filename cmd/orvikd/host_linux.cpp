/*
 * Returns the Linux installer, using systemd when it runs as PID 1.
 */
#include "cmd/orvikd/install.h"

namespace orvikd {

std::unique_ptr<Installer> NewHostInstaller() {
  LinuxPaths paths;
  paths.use_systemd = SystemdRuns();
  return NewLinuxInstaller(paths);
}

}  // namespace orvikd
