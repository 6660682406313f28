// Installing and removing the daemon. Both run as root (the client runs
// "orvikd install" through the administrator runner). Installing always
// removes first, so installing twice equals installing once; removal steps
// never fail.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkgs/errors/errors.h"
#include "pkgs/service/peer.h"

namespace orvikd {

// A failed installation step: the fatal line is "<step>: <error>".
struct StepError {
  std::string step;
  errors::Error error;
  explicit operator bool() const { return static_cast<bool>(error); }
};

class Installer {
 public:
  virtual ~Installer() = default;
  // `self` is the running program file (in the bundle's Resources folder).
  virtual StepError Install(const std::string& self) = 0;
  virtual void Remove() = 0;
};

// What the first argument asks for, compared in lower case.
enum class Command { kRun, kInstall, kRemove, kNothing };
Command ParseCommand(const std::vector<std::string>& args);

// The "-datadir" option, parsed from the arguments after the program name
// with single-dash option rules, stopping at the first non-option. The
// client passes it after the command word, so it is never seen there, and
// the data-directory deletion that once went with it is not done at all:
// removal never deletes a user's data.
std::string ParseDataDir(const std::vector<std::string>& args);

// ---- macOS: a launchd daemon ----

struct DarwinPaths {
  std::string tools_dir = "/Library/PrivilegedHelperTools/";
  std::string program = "/Library/PrivilegedHelperTools/net.vusk.macos.daemon";
  std::string plist = "/Library/LaunchDaemons/net.vusk.macos.daemon.plist";
  std::string socket;  // the control socket; empty: the product's
  std::string launchctl = "launchctl";
};

inline constexpr const char* kLaunchdLabel = "net.vusk.macos.daemon";

// The launchd property list for the installed program, byte for byte.
std::string LaunchdPlist(const std::string& program);

std::unique_ptr<Installer> NewDarwinInstaller(DarwinPaths paths);

// ---- Linux: a systemd unit, or a detached process with a pid file ----

struct LinuxPaths {
  std::string program_dir = "/usr/local/libexec/vusk";
  std::string program = "/usr/local/libexec/vusk/orvikd";
  // The registered client program (read by the daemon's peer check).
  std::string client_record = service::kClientRecordPath;
  std::string unit_name = "vusk-daemon.service";
  std::string unit_file = "/etc/systemd/system/vusk-daemon.service";
  std::string pid_file = "/run/vusk-daemon.pid";
  std::string socket;  // the control socket; empty: the product's
  std::string systemctl = "systemctl";
  // True when systemd runs as PID 1; tests may decide.
  bool use_systemd = false;
  // Extra environment for a daemon started without systemd (tests).
  std::map<std::string, std::string> env;
};

// True when systemd runs as PID 1.
bool SystemdRuns();

// The systemd unit for the installed program.
std::string SystemdUnit(const std::string& program);

std::unique_ptr<Installer> NewLinuxInstaller(LinuxPaths paths);

// The installer of this host with the product's paths.
std::unique_ptr<Installer> NewHostInstaller();

}  // namespace orvikd
