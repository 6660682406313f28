// The Linux installation: the program and the registered client in a
// root-owned folder, then a systemd unit (enabled and started) when systemd
// runs as PID 1, else the installed program started detached with a pid
// file. Without systemd nothing restarts the daemon after it ends.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/orvikd/install.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/run/run.h"
#include "pkgs/service/service.h"

extern char** environ;

namespace orvikd {
namespace {

namespace fs = std::filesystem;

errors::Error Systemctl(const std::string& tool, std::vector<std::string> args) {
  run::Command command;
  command.program = tool;
  command.args = std::move(args);
  auto r = run::ExecOutput(command);
  if (!r.text.empty()) logging::Infof("systemctl: {}", r.text);
  return r.error;
}

errors::Error WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::error_code ec;
  fs::remove(path, ec);  // a fresh file, never through whatever was there
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fchmod(fd, mode) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) return errors::Errorf("write {}: {}", path, std::strerror(errno));
  return {};
}

// The client program of the bundle `self` comes from: Resources/orvikd -> MacOS/orvik.
std::string BundleClient(const std::string& self) {
  std::error_code ec;
  auto bundle = fs::canonical(fs::path(self).parent_path().parent_path(), ec);
  return (bundle / "MacOS" / "orvik").string();
}

// The process named by the pid file, when it still runs the installed program.
pid_t RecordedDaemon(const LinuxPaths& paths) {
  std::ifstream in(paths.pid_file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  std::error_code ec;
  auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec || exe != fs::path(paths.program)) return 0;
  return pid;
}

// True while the process runs (a zombie waiting for its parent has ended).
bool Running(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class LinuxInstaller : public Installer {
 public:
  explicit LinuxInstaller(LinuxPaths paths) : paths_(std::move(paths)) {}

  StepError Install(const std::string& self) override {
    std::error_code ec;
    fs::create_directories(paths_.program_dir, ec);
    if (ec) return {"mkdir tools dir", errors::Error(ec.message())};
    fs::permissions(paths_.program_dir, fs::perms(0755), ec);
    if (auto err = helper::CopyFile(self, paths_.program)) return {"copy helper", err};
    // Root's program must not be writable by anybody else.
    if (chmod(paths_.program.c_str(), 0755) != 0) {
      return {"copy helper", errors::Errorf("chmod: {}", std::strerror(errno))};
    }
    if (auto err = WriteFile(paths_.client_record, BundleClient(self) + "\n", 0644)) {
      return {"register client", err};
    }
    if (paths_.use_systemd) return InstallUnit();
    if (auto err = StartDetached()) return {"start daemon", err};
    return {};
  }

  void Remove() override {
    std::error_code ec;
    if (paths_.use_systemd) {
      (void)Systemctl(paths_.systemctl, {"disable", "--now", paths_.unit_name});
      fs::remove(paths_.unit_file, ec);
      (void)Systemctl(paths_.systemctl, {"daemon-reload"});
    }
    StopDetached();
    fs::remove(paths_.program, ec);
    fs::remove(paths_.client_record, ec);
    fs::remove(paths_.socket.empty() ? service::SocketPath() : paths_.socket, ec);
  }

 private:
  StepError InstallUnit() {
    if (auto err = WriteFile(paths_.unit_file, SystemdUnit(paths_.program), 0644)) {
      return {"write unit", err};
    }
    if (auto err = Systemctl(paths_.systemctl, {"daemon-reload"})) return {"load unit", err};
    if (auto err = Systemctl(paths_.systemctl, {"enable", "--now", paths_.unit_name})) {
      return {"load unit", err};
    }
    return {};
  }

  errors::Error StartDetached() {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& [k, v] : paths_.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = paths_.program;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      posix_spawn_file_actions_addopen(&io, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&io, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: it outlives the installer and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &io, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&io);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return errors::Errorf("fork/exec {}: {}", program, std::strerror(rc));
    return WriteFile(paths_.pid_file, fmt::format("{}\n", pid), 0644);
  }

  void StopDetached() {
    pid_t pid = RecordedDaemon(paths_);
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 200 && Running(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (Running(pid)) kill(pid, SIGKILL);
    }
    std::error_code ec;
    fs::remove(paths_.pid_file, ec);
  }

  LinuxPaths paths_;
};

}  // namespace

bool SystemdRuns() {
  // What sd_booted() checks: systemd creates this folder early at boot.
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

std::string SystemdUnit(const std::string& program) {
  return fmt::format(
      "[Unit]\n"
      "Description=VUSK privileged daemon\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Environment=HOME=/root\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      program);
}

std::unique_ptr<Installer> NewLinuxInstaller(LinuxPaths paths) {
  return std::make_unique<LinuxInstaller>(std::move(paths));
}

}  // namespace orvikd
