#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkgs/helper/helper.h"
#include "pkgs/helper/platform.h"

namespace helper {

errors::Result<std::string> ExecutablePath() {
  // The kernel reports the file itself; on Linux a symbolic link to the
  // program is therefore already resolved here.
  std::error_code ec;
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errors::Errorf("readlink /proc/self/exe: {}", ec.message());
  return resolved.string();
}

std::filesystem::path DataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "") / ".local" / "share";
  }
  return base / std::string(ProductName);
}

}  // namespace helper
