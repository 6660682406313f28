/*
 * Gathers macOS details for crash reports: the OS version, kernel release and build, plus CPU
 * architecture, model, core count and frequency. ContextInfo computes these once and returns
 * copies.
 */
#include <sys/sysctl.h>
#include <sys/utsname.h>

#include <string>

#include "pkgs/run/run.h"
#include "pkgs/safe/safe.h"

namespace safe {
namespace {

std::string Sysctl(const char* name) {
  char buf[256];
  size_t size = sizeof buf;
  // Any sysctl failure yields an empty string, which callers treat as absent.
  if (sysctlbyname(name, buf, &size, nullptr, 0) != 0) return "";
  return std::string(buf);
}

nlohmann::json OsContext() {
  nlohmann::json os = {{"type", "os"}, {"name", "macOS"}};
  std::string version = Sysctl("kern.osproductversion");
  if (!version.empty()) os["version"] = version;
  struct utsname u {};
  if (uname(&u) == 0) os["kernel_version"] = u.release;
  auto build = run::ExecOutput({"sysctl", {"-n", "kern.osversion"}});
  if (!build.error) os["build"] = build.text;
  return os;
}

nlohmann::json DeviceContext() {
  nlohmann::json device = nlohmann::json::object();
  struct utsname u {};
  if (uname(&u) == 0) device["arch"] = u.machine;
  std::string model = Sysctl("machdep.cpu.brand_string");
  int cores = 0;
  size_t size = sizeof cores;
  uint64_t hz = 0;
  size_t hz_size = sizeof hz;
  // The processor fields are added only when both the brand string and the core count were read;
  // the frequency stays 0 if its own lookup fails.
  if (!model.empty() && sysctlbyname("machdep.cpu.core_count", &cores, &size, nullptr, 0) == 0) {
    sysctlbyname("hw.cpufrequency", &hz, &hz_size, nullptr, 0);
    device["processor_count"] = cores;
    device["cpu_description"] = model;
    // Converts hertz to megahertz: 2400000000 gives 2400.
    device["processor_frequency"] = static_cast<double>(hz) / 1e6;
  }
  return device;
}

}  // namespace

nlohmann::json ContextInfo() {
  static const nlohmann::json info = {{"os", OsContext()}, {"device", DeviceContext()}};
  return info;
}

}  // namespace safe
