/*
 * Gathers Linux details for crash reports from /etc/os-release, uname, the uname tool and
 * /proc/cpuinfo. ContextInfo builds the result on the first call and returns copies.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "pkgs/run/run.h"
#include "pkgs/safe/safe.h"

namespace safe {
namespace {

std::string Trim(std::string s) {
  // Strips blanks, tabs, newlines and double quotes at both ends, so a quoted os-release value
  // loses its quotes. A fully stripped string ends up empty, because find_last_not_of returns npos
  // and npos + 1 is 0.
  s.erase(0, s.find_first_not_of(" \t\"\n"));
  s.erase(s.find_last_not_of(" \t\"\n") + 1);
  return s;
}

// The value of `key` in a "key<sep>value" file, first occurrence.
std::string FileValue(const std::string& path, const std::string& key, char sep) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(sep);
    // Only the first line whose trimmed key matches counts, so the first processor block in
    // /proc/cpuinfo supplies the values.
    if (at != std::string::npos && Trim(line.substr(0, at)) == key)
      return Trim(line.substr(at + 1));
  }
  return "";
}

nlohmann::json OsContext() {
  nlohmann::json os = {{"type", "os"}, {"name", "Linux"}};
  std::string version = FileValue("/etc/os-release", "VERSION_ID", '=');
  if (!version.empty()) os["version"] = version;
  struct utsname u {};
  if (uname(&u) == 0) os["kernel_version"] = u.release;
  auto build = run::ExecOutput({"uname", {"-v"}});
  if (!build.error) os["build"] = build.text;
  return os;
}

nlohmann::json DeviceContext() {
  nlohmann::json device = nlohmann::json::object();
  struct utsname u {};
  if (uname(&u) == 0) device["arch"] = u.machine;
  std::string model = FileValue("/proc/cpuinfo", "model name", ':');
  std::string cores = FileValue("/proc/cpuinfo", "cpu cores", ':');
  std::string mhz = FileValue("/proc/cpuinfo", "cpu MHz", ':');
  if (!model.empty()) {
    // A missing core count defaults to 1 and a missing frequency to 0.0; neither field is written
    // without a model name.
    device["processor_count"] = cores.empty() ? 1 : std::stoi(cores);
    device["cpu_description"] = model;
    device["processor_frequency"] = mhz.empty() ? 0.0 : std::stod(mhz);
  }
  return device;
}

}  // namespace

nlohmann::json ContextInfo() {
  static const nlohmann::json info = {{"os", OsContext()}, {"device", DeviceContext()}};
  return info;
}

}  // namespace safe
