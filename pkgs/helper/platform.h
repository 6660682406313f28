// What differs between macOS and Linux for this module (private).
#pragma once

#include <filesystem>
#include <string>

#include "pkgs/errors/errors.h"

namespace helper {

// The absolute path of the running program, links not resolved.
errors::Result<std::string> ExecutablePath();

// The data directory without creating it.
std::filesystem::path DataDirectory();

}  // namespace helper
