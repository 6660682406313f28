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

// Where `orvikd install` puts the daemon on Linux (see pkgs/service/README.md).
struct LinuxDaemonFiles {
  std::string unit_file = "/etc/systemd/system/vusk-daemon.service";
  std::string unit_name = "vusk-daemon.service";
  std::string systemctl = "systemctl";
  std::string pid_file = "/run/vusk-daemon.pid";
  // A pid-file process counts only while it runs this program (a reused
  // process id does not); empty: any process.
  std::string program = "/usr/local/libexec/vusk/orvikd";
};

// The systemd unit is installed and active, or (where the daemon was started
// without systemd) the pid file names a live process.
bool ExistLinux(const LinuxDaemonFiles& files);

}  // namespace servicemode
