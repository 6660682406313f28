/*
 * Finds the running program, its data directory (made on demand) and the resource files that sit
 * beside the program in a bundle layout.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "pkgs/helper/helper.h"
#include "pkgs/helper/platform.h"
#include "pkgs/logging/logging.h"

namespace helper {

namespace fs = std::filesystem;

std::string GetExePath() {
  auto path = ExecutablePath();
  if (!path.ok()) logging::Fatalf("get executable path: {}", path.error());
  return path.value();
}

errors::Result<std::string> GetDataPath() {
  fs::path dir = DataDirectory();
  std::error_code ec;
  // Parents are made as needed; every directory gets 0775 (less the umask).
  fs::path partial;
  // Each component is made in turn, e.g. for a/b/c the missing ones of a, a/b and a/b/c. EEXIST is
  // tolerated because the check after the loop rejects a path that exists as a non-directory.
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) {
      return errors::Errorf("mkdir {}: {}", partial.string(), std::strerror(errno));
    }
  }
  if (!fs::is_directory(dir, ec)) return errors::Errorf("mkdir {}: not a directory", dir.string());
  return dir.string();
}

std::string GetSidecarPath(std::string_view name) {
  fs::path exe(GetExePath());
  // "/X.app/Contents/MacOS/prog" gives "/X.app/Contents/Resources/<name>".
  return (exe.parent_path() / ".." / "Resources" / name).lexically_normal().string();
}

std::string GetAssetsFilePath(std::string_view name) { return GetSidecarPath(name); }

}  // namespace helper
