// Build constants, where the program's files live, the log file, and small
// process utilities shared by the client and the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkgs/errors/errors.h"
#include "pkgs/helper/version.h"

namespace helper {

// The absolute path of the running program file (symbolic links kept).
// Ends the process if the system cannot tell it.
std::string GetExePath();

// The data directory, created with its parents (mode 0775) on every call:
// "$HOME/Library/Application Support/VUSK" on macOS,
// "${XDG_DATA_HOME:-$HOME/.local/share}/VUSK" on Linux.
errors::Result<std::string> GetDataPath();

// "<exe dir>/../../Resources/<name>", cleaned; existence is not checked.
std::string GetSidecarPath(std::string_view name);
std::string GetAssetsFilePath(std::string_view name);

// Replaces `destination` (deleted first when present) with a copy of
// `source`; the new file gets mode 0777 less the umask.
errors::Error CopyFile(const std::string& source, const std::string& destination);

// Opens (truncating) the log file `name` in the data directory and sends the
// leveled logger, standard output and standard error into it; adds the
// crash-report breadcrumb hook. The returned function closes the file and
// puts the previous outputs back.
errors::Result<std::function<void()>> InitLogOutput(std::string_view name);
errors::Result<std::function<void()>> InitLogOutputPath(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago. Ends the process when no
// listener can be opened.
uint16_t PickPort();

// A random version-4 UUID without dashes: 32 lower-case hexadecimal
// characters. Ends the process when the random source fails.
std::string GeneratePassword();

// Starts a new process of this program, with no arguments and the current
// environment, without waiting; the caller exits right after.
void Restart();

}  // namespace helper
