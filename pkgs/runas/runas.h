// Running a program with administrator rights. macOS asks through an
// AppleScript "do shell script ... with administrator privileges" statement
// run by osascript; Linux uses pkexec with the argument vector (or runs the
// program directly when already root). Arguments are never joined into a
// shell text on Linux.
#pragma once

#include <string>
#include <vector>

#include "pkgs/errors/errors.h"

namespace runas {

// Runs `program` with `args` as the administrator and waits for it. A
// cancelled password prompt or a failing program is the error, also logged as
// "run apple script error: %v".
errors::Error RunAs(const std::string& program, const std::vector<std::string>& args);

// The macOS statement: the program and each argument single-quoted for the
// shell (embedded single quotes escaped), joined by blanks, written as an
// AppleScript string literal in
//   do shell script "<command line>" with administrator privileges
std::string AppleScriptStatement(const std::string& program, const std::vector<std::string>& args);

// The Linux argument vector: {"pkexec", program, args...}, or {program,
// args...} when `is_root`.
std::vector<std::string> PkexecArgv(const std::string& program,
                                    const std::vector<std::string>& args, bool is_root);

// Runs an AppleScript source with osascript. A failure carries the script
// engine's message.
errors::Error RunAppleScript(const std::string& source);

}  // namespace runas
