// Child processes, always started from an argument vector (never a shell).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkgs/errors/errors.h"

namespace run {

struct Command {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // without the program itself
  // Extra environment variables on top of the current environment.
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_data;  // fed to the child, then closed
};

struct Output {
  std::string text;      // standard output and standard error, interleaved
  int exit_status = -1;  // 128 + signal for a child killed by a signal
};

// Runs the command to its end, collecting standard output and standard error
// into one text. A failure to start or a non-zero exit is the error; the text
// collected so far is returned in either case.
struct ExecResult {
  std::string text;
  errors::Error error;
};
ExecResult ExecOutput(const Command& command);

// Starts the command detached from this one (not waited for).
errors::Error StartDetached(const Command& command);

}  // namespace run
