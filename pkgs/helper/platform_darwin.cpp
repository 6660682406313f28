/*
 * Supplies the macOS program path from dyld and the data directory under Library/Application
 * Support.
 */
#include <mach-o/dyld.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "pkgs/helper/helper.h"
#include "pkgs/helper/platform.h"

namespace helper {

errors::Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  // The first call only stores the needed length in size; the extra byte keeps the zero-filled
  // buffer terminated.
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return errors::Error("executable path too long");
  return std::filesystem::absolute(buf.data()).lexically_normal().string();
}

std::filesystem::path DataDirectory() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / "Library" / "Application Support" /
         std::string(ProductName);
}

}  // namespace helper
