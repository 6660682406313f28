// Private to service-mode: the two ways to tell whether the daemon is
// installed. Both compile everywhere (they only look at files and run
// programs); the host's Exist picks one.
#pragma once

#include <string>

namespace servicemode {

struct DarwinDaemonFiles {
  std::string plist = "/Library/LaunchDaemons/net.vusk.macos.daemon.plist";
  std::string label = "net.vusk.macos.daemon";
  std::string launchctl = "launchctl";
};

// The property list is a file (not a folder) and a line of
// `launchctl dumpstate` names the label.
bool ExistDarwin(const DarwinDaemonFiles& files);

struct LinuxDaemonFiles {
  std::string unit_file = "/etc/systemd/system/net.vusk.macos.daemon.service";
  std::string unit_name = "net.vusk.macos.daemon.service";
  std::string systemctl = "systemctl";
  std::string pid_file = "/run/net.vusk.macos.daemon.pid";
};

// The systemd unit is installed and active, or (where the daemon was started
// without systemd) the pid file names a live process.
bool ExistLinux(const LinuxDaemonFiles& files);

}  // namespace servicemode
