// The launchd installation. Plain process code: tested here with the
// launchctl stand-in of tools/fakes.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cmd/orvikd/install.h"
#include "pkgs/helper/helper.h"
#include "pkgs/logging/logging.h"
#include "pkgs/run/run.h"
#include "pkgs/service/service.h"

namespace orvikd {
namespace {

namespace fs = std::filesystem;

// Runs launchctl with its output going to the log.
errors::Error Launchctl(const std::string& tool, std::vector<std::string> args) {
  // Any output of the tool is logged; a failed run comes back only as the returned error.
  run::Command command;
  command.program = tool;
  command.args = std::move(args);
  auto r = run::ExecOutput(command);
  if (!r.text.empty()) logging::Infof("launchctl: {}", r.text);
  return r.error;
}

errors::Error WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::error_code ec;
  // Removing first means a new file is written instead of reusing whatever was at that path.
  fs::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream state after close covers a failed open as well as a failed write.
  if (!out) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  if (chmod(path.c_str(), mode) != 0) return errors::Errorf("chmod {}: {}", path, strerror(errno));
  return {};
}

// Install runs its steps in order and stops at the first failure, naming that step; Remove ignores
// every error.
class DarwinInstaller : public Installer {
 public:
  explicit DarwinInstaller(DarwinPaths paths) : paths_(std::move(paths)) {}

  StepError Install(const std::string& self) override {
    std::error_code ec;
    // create_directories also succeeds when the folder already exists.
    fs::create_directories(paths_.tools_dir, ec);
    if (ec) return {"mkdir tools dir", errors::Error(ec.message())};
    if (auto err = helper::CopyFile(self, paths_.program)) return {"copy helper", err};
    // Root's program must not be writable by anybody else.
    if (chmod(paths_.program.c_str(), 0755) != 0) {
      return {"copy helper", errors::Errorf("chmod: {}", std::strerror(errno))};
    }
    if (auto err = WriteFile(paths_.plist, LaunchdPlist(paths_.program), 0644)) {
      return {"write launch daemon", err};
    }
    // Loading comes last, since launchctl reads the property list that was just written.
    if (auto err = Launchctl(paths_.launchctl, {"load", paths_.plist})) {
      return {"load launchctl", err};
    }
    return {};
  }

  void Remove() override {
    std::error_code ec;
    fs::remove(paths_.plist, ec);
    (void)Launchctl(paths_.launchctl, {"remove", kLaunchdLabel});
    fs::remove(paths_.program, ec);
    // An empty socket field falls back to the product's socket path.
    fs::remove(paths_.socket.empty() ? service::SocketPath() : paths_.socket, ec);
  }

 private:
  DarwinPaths paths_;
};

}  // namespace

std::string LaunchdPlist(const std::string& program) {
  // {0} is the label, used for the label and both output file names; {1} is the installed program
  // path.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>Label</key>\n"
      "\t<string>{0}</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Standard</string>\n"
      "\t<key>Program</key>\n"
      "\t<string>{1}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array/>\n"
      "    <key>AssociatedBundleIdentifiers</key>\n"
      "    <string>net.vusk.macos.client</string>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>/tmp/{0}.stderr</string>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>/tmp/{0}.stdout</string>\n"
      "</dict>\n"
      "</plist>",
      kLaunchdLabel, program);
}

// Takes the paths by value and moves them into the installer.
std::unique_ptr<Installer> NewDarwinInstaller(DarwinPaths paths) {
  return std::make_unique<DarwinInstaller>(std::move(paths));
}

}  // namespace orvikd
