/*
 * Counts the macOS daemon as installed only when its property list exists and is not a folder, and
 * the output of `launchctl dumpstate` mentions its label.
 */
#include <sys/stat.h>

#include <sstream>

#include "pkgs/run/run.h"
#include "pkgs/service-mode/exist.h"

namespace servicemode {

bool ExistDarwin(const DarwinDaemonFiles& files) {
  struct stat st {};
  if (::stat(files.plist.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  run::ExecResult dump = run::ExecOutput({.program = files.launchctl, .args = {"dumpstate"}});
  if (dump.error) return false;
  std::istringstream lines(dump.text);
  // Any line containing the label as a substring is enough.
  for (std::string line; std::getline(lines, line);) {
    if (line.find(files.label) != std::string::npos) return true;
  }
  return false;
}

}  // namespace servicemode
