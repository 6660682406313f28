/*
 * Builds and runs the elevated command. On macOS the program and its arguments become one shell
 * command line, wrapped in an AppleScript literal and run by osascript. Elsewhere the argument
 * vector goes through pkexec, or runs directly when the effective user is root. Errors from either
 * path are traced, logged and returned.
 */
#include "pkgs/runas/runas.h"

#include <unistd.h>

#include "pkgs/logging/logging.h"
#include "pkgs/run/run.h"

namespace runas {
namespace {

// 'text' with each embedded ' written as '\'' so a POSIX shell reads it back
// unchanged.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so each one closes the quote, adds an
      // escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An AppleScript string literal: backslashes and double quotes escaped.
std::string AppleScriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string AppleScriptStatement(const std::string& program, const std::vector<std::string>& args) {
  std::string command = ShellQuote(program);
  for (const auto& a : args) command += " " + ShellQuote(a);
  return "do shell script " + AppleScriptString(command) + " with administrator privileges";
}

std::vector<std::string> PkexecArgv(const std::string& program,
                                    const std::vector<std::string>& args, bool is_root) {
  std::vector<std::string> argv;
  if (!is_root) argv.push_back("pkexec");
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

errors::Error RunAppleScript(const std::string& source) {
  auto result = run::ExecOutput({"osascript", {"-e", source}});
  if (!result.error) return {};
  std::string text = result.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return errors::Trace(errors::Error(text.empty() ? result.error.message() : text));
}

#ifdef __APPLE__
errors::Error RunAs(const std::string& program, const std::vector<std::string>& args) {
  std::string statement = AppleScriptStatement(program, args);
  logging::Infof("{}", statement);
  auto err = RunAppleScript(statement);
  if (err) logging::Errorf("run apple script error: {}", err);
  return err;
}
#else
errors::Error RunAs(const std::string& program, const std::vector<std::string>& args) {
  // The effective user id decides, so a process already running with effective root skips pkexec.
  auto argv = PkexecArgv(program, args, geteuid() == 0);
  run::Command command{argv.front(), {argv.begin() + 1, argv.end()}};
  logging::Infof("run as administrator: {}", program);
  auto result = run::ExecOutput(command);
  errors::Error err;
  if (result.error) {
    // The child's collected output becomes the error, wrapped with the exit-status message.
    err = errors::Trace(errors::Wrap(errors::Error(result.text), result.error.message()));
    logging::Errorf("run apple script error: {}", err);
  }
  return err;
}
#endif

}  // namespace runas
