/*
 * Reads the daemon's arguments: the first word selects a command, and a separate scan of the
 * leading options finds the datadir value.
 */
#include <algorithm>
#include <cctype>

#include "cmd/orvikd/install.h"

namespace orvikd {

Command ParseCommand(const std::vector<std::string>& args) {
  // No arguments mean run; an unknown word gives kNothing, while "INSTALL" gives kInstall.
  if (args.empty()) return Command::kRun;
  std::string word = args[0];
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (word == "install") return Command::kInstall;
  if (word == "remove") return Command::kRemove;
  return Command::kNothing;
}

std::string ParseDataDir(const std::vector<std::string>& args) {
  std::string data_dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The scan ends at "--", a lone dash or the first non-option, so {"install", "-datadir", "x"}
    // returns "".
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    size_t eq = name.find('=');
    std::string value;
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name == "datadir" && i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == "datadir") data_dir = value;
  }
  return data_dir;
}

}  // namespace orvikd
